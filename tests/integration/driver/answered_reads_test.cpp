// The accounting of answered reads against received points: which reads
// count as lost, shown twice or spoilt, and what a statistics line says.
#include "answered_reads.h"

#include <gtest/gtest.h>

namespace e2e {
namespace {

using Runs = std::vector<std::pair<int64_t, int64_t>>;

TEST(ReadTally, CountsEachAnsweredReadAgainstThePointsThatCarryIt) {
  // Reads 0 to 9 were numbered; 9 is still on its way and 4 and 5 are spoilt. A window from 2
  // therefore owes 2, 3, 6, 7 and 8, which is the answered = 5 of most cases, and one from 6 owes
  // three.
  const CounterLog log{.next = 10, .sending = {9}, .spoilt = {4, 5}};
  struct Case {
    const char* name;
    std::vector<int64_t> carried;
    int64_t from;
    int answered, lost, duplicated, spoiltShown;
    Runs lostRuns;
  } cases[] = {
      {"every read once, in any order", {3, 2, 6, 7, 8, 9}, 2, 5, 0, 0, 0, {}},
      {"the read still being sent is not owed", {2, 3, 6, 7, 8}, 2, 5, 0, 0, 0, {}},
      {"reads before the window are not owed", {6, 7, 8}, 6, 3, 0, 0, 0, {}},
      {"a missing read and a missing stretch", {2}, 2, 5, 4, 0, 0, {{3, 3}, {6, 8}}},
      {"one read twice, even before the window", {1, 1, 6, 7, 8, 8}, 6, 3, 0, 2, 0, {}},
      {"a spoilt reply published", {2, 3, 4, 6, 7, 8}, 2, 5, 0, 0, 1, {}},
      {"no point at all", {}, 0, 7, 7, 0, 0, {{0, 3}, {6, 8}}},
      {"a window past the counter", {2, 3}, 12, 0, 0, 0, 0, {}},
  };
  for (const auto& c : cases) {
    const ReadTally t = TallyReads(c.carried, log, c.from);
    EXPECT_EQ(t.answered, c.answered) << c.name;
    EXPECT_EQ(t.lost, c.lost) << c.name;
    EXPECT_EQ(t.duplicated, c.duplicated) << c.name;
    // Holds for the windows used here, which start at 0, 2, 6 or 12: 4 and 5 are both inside or
    // both outside. A case starting at 5 would count one.
    EXPECT_EQ(t.spoilt, c.from <= 4 ? 2 : 0) << c.name;
    EXPECT_EQ(t.spoiltShown, c.spoiltShown) << c.name;
    EXPECT_EQ(t.LostRuns(), c.lostRuns) << c.name;
  }
}

TEST(ReadTally, RunsOfARestartedCounterAddUp) {
  // Reads 0 to 2 with 1 missing: three answered, one lost.
  const ReadTally first = TallyReads({0, 2}, CounterLog{.next = 3, .sending = {}, .spoilt = {}}, 0);
  // Starts at 100, so the numbers skipped by the restart are not owed: 100 and 101 are answered,
  // 101 is lost and 100 came twice.
  const ReadTally second = TallyReads({100, 100}, CounterLog{.next = 102, .sending = {}, .spoilt = {}}, 100);
  const ReadTally both = first + second;
  EXPECT_EQ(both.answered, 5);
  EXPECT_EQ(both.lost, 2);
  EXPECT_EQ(both.duplicated, 1);
  // The lost reads of the two runs stay separate stretches, as 1 and 101 are not neighbours.
  EXPECT_EQ(both.LostRuns(), (Runs{{1, 1}, {101, 101}}));
  EXPECT_EQ(both.Summary(), "answered=5 lost=2 lost_reads=[1,101] duplicated=1 spoilt=0 spoilt_shown=0");
}

TEST(ReadTally, CounterComesFromTheStatisticsLine) {
  const auto stats =
      nlohmann::json::parse(R"({"event":"stats","read":9,"readCounters":[{"at":8,"next":3,"sending":[],"spoilt":[]},)"
                            R"({"at":24,"next":57,"sending":[56],"spoilt":[40,41]}]})");
  // Offset 24 is the second entry, so the search has to pass over the one at 8.
  auto log = CounterAt(stats, 24);
  // Stops the test here on nullopt, before log is dereferenced below.
  ASSERT_TRUE(log);
  EXPECT_EQ(log->next, 57);
  EXPECT_EQ(log->sending, (std::set<int64_t>{56}));
  EXPECT_EQ(log->spoilt, (std::set<int64_t>{40, 41}));
  EXPECT_EQ(CounterAt(stats, 8)->next, 3);
  EXPECT_FALSE(CounterAt(stats, 12)) << "no counter there";
  EXPECT_FALSE(CounterAt(nlohmann::json::parse(R"({"event":"stats","read":9})"), 24)) << "a line without counters";
}

}  // namespace
}  // namespace e2e
