#pragma once
// The data points of one device as the bus carried them: the read each came
// from (the PLC's read counter, tag seq) and the other values.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "integration/driver/answered_reads.h"
#include "integration/driver/e2e_peers.h"

namespace plcfaults {

struct DataPoint {
  int64_t timeMs = 0;
  int64_t seq = -1;       // -1: the point carries no read counter
  nlohmann::json fields;  // without seq
};

std::vector<DataPoint> PointsOn(const e2e::Subscriber& sub, const std::string& topic);

// The read counter values of the points with seq in [from, to).
std::vector<int64_t> SeqsOf(const std::vector<DataPoint>& points, int64_t from = 0, int64_t to = INT64_MAX);

}  // namespace plcfaults
