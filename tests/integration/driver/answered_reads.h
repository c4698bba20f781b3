#pragma once
// The reads a PLC simulator answered, accounted against the data points the
// bus carried. A read counter of the PLC numbers every read that takes it and
// the device polls it as a tag, so each point tells which read it came from:
// loss and duplicates are judged by that number, never by the points' times,
// which a busy machine bunches and spreads.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

// One read counter as the simulator's statistics line gives it.
struct CounterLog {
  int64_t next = 0;           // the value the next read carries
  std::set<int64_t> sending;  // reads whose reply was still on its way
  std::set<int64_t> spoilt;   // reads whose reply a fault changed, held or swallowed
};

// The counter at V offset `at` in a statistics line; nullopt when it has none.
std::optional<CounterLog> CounterAt(const nlohmann::json& stats, size_t at);

struct ReadTally {
  int answered = 0;                 // reads of [from, next) whose reply went out as built
  int lost = 0;                     // of these, the ones no point carries
  int spoilt = 0;                   // reads of [from, next) whose reply a fault spoilt
  int spoiltShown = 0;              // of these, the ones a point carries
  int duplicated = 0;               // points beyond the first that carry the same read, any read
  std::vector<int64_t> lostValues;  // ascending
  // Stretches of consecutive lost reads, as [first, last].
  std::vector<std::pair<int64_t, int64_t>> LostRuns() const;
  // "answered=.. lost=.. ..." for a test's report line.
  std::string Summary() const;
};

// `carried` holds the counter value of every point received, in any order.
ReadTally TallyReads(const std::vector<int64_t>& carried, const CounterLog& log, int64_t from);

// Tallies of the runs of one counter that restarted in between (a PLC
// restarted with its counter further on) added up.
ReadTally operator+(const ReadTally& a, const ReadTally& b);

}  // namespace e2e
