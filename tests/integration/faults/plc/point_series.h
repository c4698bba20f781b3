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
  // period lost before it). On a busy machine a late poll and the next one
  // can also share a period (crowded): two polls, each with its own time.
  int catchUp = 0;
  int crowded = 0;
  // Points that carry the time of another: one poll published twice. The
  // time is taken when a poll's point is made, so it tells polls apart.
  int duplicated = 0;
};

// Over the points stamped in [fromMs, toMs]: each step between neighbours is
// rounded to whole periods, so jitter of up to half a period counts for
// nothing.
Gaps CountGaps(const std::vector<DataPoint>& points, int64_t periodMs, int64_t fromMs, int64_t toMs);

}  // namespace plcfaults
