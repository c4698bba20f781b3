/*
 * Turns the raw messages of one topic into data points that keep the read counter apart from the
 * other fields, then picks counters by range, so a test can tally reads and compare field values
 * separately.
 */
#include "point_series.h"

namespace plcfaults {

std::vector<DataPoint> PointsOn(const e2e::Subscriber& sub, const std::string& topic) {
  std::vector<DataPoint> out;
  for (const auto& m : sub.On(topic)) {
    // Parsing without exceptions gives a discarded value for bad JSON, which is no object and is
    // skipped below.
    auto j = nlohmann::json::parse(m.payload, nullptr, false);
    if (!j.is_object() || !j.contains("time") || !j["time"].is_number_integer()) continue;
    DataPoint p{j["time"].get<int64_t>(), -1, j.value("fields", nlohmann::json::object())};
    if (p.fields.is_object() && p.fields.contains("seq") && p.fields["seq"].is_number_integer()) {
      p.seq = p.fields["seq"].get<int64_t>();
      // With seq removed, fields compare equal from read to read while the memory is unchanged.
      p.fields.erase("seq");
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<int64_t> SeqsOf(const std::vector<DataPoint>& points, int64_t from, int64_t to) {
  std::vector<int64_t> out;
  // Half-open range: from 5 to 8 keeps 5, 6 and 7, so adjoining ranges share no read; a from of 0
  // drops points left at -1.
  for (const auto& p : points)
    if (p.seq >= from && p.seq < to) out.push_back(p.seq);
  return out;
}

}  // namespace plcfaults
