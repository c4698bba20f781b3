/*
 * Reads one counter's entry out of a statistics line and holds it against the counter values the
 * points carried. The CounterLog from CounterAt is what TallyReads walks; operator+ joins tallies,
 * and Summary prints one, taking its ranges from LostRuns. Nothing is shared between the calls:
 * each works on its arguments or its own tally.
 */
#include "answered_reads.h"

#include <map>

namespace e2e {

std::optional<CounterLog> CounterAt(const nlohmann::json& stats, size_t at) {
  if (!stats.is_object() || !stats.contains("readCounters") || !stats["readCounters"].is_array()) return std::nullopt;
  for (const auto& c : stats["readCounters"]) {
    // An entry without "at" reads as SIZE_MAX, so it matches no real offset; the first match wins.
    if (!c.is_object() || c.value("at", SIZE_MAX) != at) continue;
    CounterLog log;
    log.next = c.value("next", int64_t{0});
    for (const auto& v : c.value("sending", nlohmann::json::array())) log.sending.insert(v.get<int64_t>());
    for (const auto& v : c.value("spoilt", nlohmann::json::array())) log.spoilt.insert(v.get<int64_t>());
    return log;
  }
  return std::nullopt;
}

ReadTally TallyReads(const std::vector<int64_t>& carried, const CounterLog& log, int64_t from) {
  std::map<int64_t, int> seen;
  for (int64_t v : carried) ++seen[v];
  ReadTally t;
  // Not limited to the window: carried {1, 1, 6, 7, 8, 8} gives 2 even with from = 6.
  for (const auto& [v, n] : seen) t.duplicated += n - 1;
  for (int64_t v = from; v < log.next; ++v) {
    // Tested before spoilt, so a read in both sets is counted in neither group.
    if (log.sending.count(v)) continue;  // its point may still be on the way
    const bool shown = seen.count(v) > 0;
    if (log.spoilt.count(v)) {
      ++t.spoilt;
      t.spoiltShown += shown;
      continue;
    }
    ++t.answered;
    if (!shown) {
      ++t.lost;
      t.lostValues.push_back(v);
    }
  }
  return t;
}

ReadTally operator+(const ReadTally& a, const ReadTally& b) {
  ReadTally t = a;
  t.answered += b.answered;
  t.lost += b.lost;
  t.spoilt += b.spoilt;
  t.spoiltShown += b.spoiltShown;
  t.duplicated += b.duplicated;
  // Appended without sorting: the values stay ascending only if a's all lie below b's.
  t.lostValues.insert(t.lostValues.end(), b.lostValues.begin(), b.lostValues.end());
  return t;
}

std::vector<std::pair<int64_t, int64_t>> ReadTally::LostRuns() const {
  std::vector<std::pair<int64_t, int64_t>> runs;
  for (int64_t v : lostValues) {
    // Extends a run only by the next number, so it needs ascending values: 3, 6, 7, 8 become [3,3]
    // and [6,8].
    if (!runs.empty() && runs.back().second + 1 == v) {
      runs.back().second = v;
    } else {
      runs.push_back({v, v});
    }
  }
  return runs;
}

std::string ReadTally::Summary() const {
  std::string runs;
  for (const auto& [first, last] : LostRuns())
    runs += (runs.empty() ? "" : ",") + std::to_string(first) + (first == last ? "" : "-" + std::to_string(last));
  return "answered=" + std::to_string(answered) + " lost=" + std::to_string(lost) + " lost_reads=[" + runs +
         "] duplicated=" + std::to_string(duplicated) + " spoilt=" + std::to_string(spoilt) +
         " spoilt_shown=" + std::to_string(spoiltShown);
}

}  // namespace e2e
