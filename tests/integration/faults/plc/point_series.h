#pragma once
// The data points of one device as the bus carried them, and what their time
// stamps say about a fault: periods without a point, periods with two.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "integration/driver/e2e_peers.h"

namespace plcfaults {

struct DataPoint {
  int64_t timeMs = 0;
  nlohmann::json fields;
};

std::vector<DataPoint> PointsOn(const e2e::Subscriber& sub, const std::string& topic);

struct Gaps {
  int lost = 0;  // periods that passed without a point, and none made good later
  // Points in the period of the one before. After a poll that outlasted its
  // period the tick that waited meanwhile runs at once (catchUp, one for each
  // period lost before it); any other is a point more than the driver polled.
  int catchUp = 0;
  int duplicated = 0;
};

// Over the points stamped in [fromMs, toMs]: each step between neighbours is
// rounded to whole periods, so jitter of up to half a period counts for
// nothing.
Gaps CountGaps(const std::vector<DataPoint>& points, int64_t periodMs, int64_t fromMs, int64_t toMs);

}  // namespace plcfaults
