#include "point_series.h"

#include <algorithm>
#include <cmath>

namespace plcfaults {

std::vector<DataPoint> PointsOn(const e2e::Subscriber& sub, const std::string& topic) {
  std::vector<DataPoint> out;
  for (const auto& m : sub.On(topic)) {
    auto j = nlohmann::json::parse(m.payload, nullptr, false);
    if (!j.is_object() || !j.contains("time") || !j["time"].is_number_integer()) continue;
    out.push_back({j["time"].get<int64_t>(), j.value("fields", nlohmann::json::object())});
  }
  return out;
}

Gaps CountGaps(const std::vector<DataPoint>& points, int64_t periodMs, int64_t fromMs, int64_t toMs) {
  std::vector<const DataPoint*> in;
  for (const auto& p : points)
    if (p.timeMs >= fromMs && p.timeMs <= toMs) in.push_back(&p);
  std::stable_sort(in.begin(), in.end(), [](const auto* a, const auto* b) { return a->timeMs < b->timeMs; });
  Gaps g;
  int owed = 0;  // lost periods a catch-up run may still stand for
  for (size_t i = 1; i < in.size(); ++i) {
    const int64_t step = in[i]->timeMs - in[i - 1]->timeMs;
    const auto periods = std::llround(static_cast<double>(step) / static_cast<double>(periodMs));
    if (periods > 1) {
      g.lost += static_cast<int>(periods - 1);
      owed += static_cast<int>(periods - 1);
    } else if (periods == 0 && owed > 0) {
      ++g.catchUp;
      --owed;
    } else if (step == 0) {
      ++g.duplicated;
    } else if (periods == 0) {
      ++g.crowded;
    }
  }
  g.lost -= g.catchUp;  // made good by the run that waited
  return g;
}

}  // namespace plcfaults
