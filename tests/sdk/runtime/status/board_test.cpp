// The status board: the watch window that decides whether a poll records
// anything, the tag rings, the published values and the polls of the last
// minute.
#include "sdk/runtime/status/board.h"

#include <gtest/gtest.h>

#include <cmath>

namespace runtime::status {
namespace {

using namespace std::chrono_literals;

// The position in the tag list is the index the Recorder takes: 0 is tag a, 1 is tag b.
DeviceInfo twoTags() { return {"t1", "pump", "127.0.0.1:102", 1000, {{"a", "VW0", "INT"}, {"b", "V2.1", "BOOL"}}}; }

// A fixed start: the tests pass times in as offsets from it, so watch windows and minutes go by
// without waiting.
const SteadyClock::time_point kT0 = SteadyClock::time_point(1000h);

TEST(StatusBoard, WatchedOnlyWithinTheWindowAfterThePageAsked) {
  DeviceStatus s(twoTags(), nullptr);
  EXPECT_FALSE(s.Watched(kT0));
  s.Watch(kT0);
  struct Case {
    SteadyClock::duration after;
    bool watched;
  } cases[] = {{0s, true}, {kWatchWindow - 1ms, true}, {kWatchWindow, false}, {kWatchWindow + 1h, false}};
  // The window is half open: a device asked for at kT0 is watched just before kT0 + kWatchWindow
  // and no longer at that very moment.
  for (const auto& c : cases) EXPECT_EQ(s.Watched(kT0 + c.after), c.watched) << c.after.count();
}

TEST(StatusBoard, RingKeepsTheLastSamplesOldestFirst) {
  DeviceStatus s(twoTags(), nullptr);
  s.Watch(kT0);
  // Six polls more than the ring holds, so samples 0 to 5 are overwritten and the oldest one left
  // is 6.
  const size_t polls = kHistory + 6;  // the last one odd: tag b failed in it
  for (size_t i = 0; i < polls; ++i) {
    // A Recorder stands for one poll and ends with the loop body, before the view is taken.
    DeviceStatus::Recorder r(s);
    r.Value(0, core::Value(static_cast<int16_t>(i)));
    if (i % 2) {
      r.Failure(1, "refused");
    } else {
      r.Value(1, core::Value(true));
    }
  }
  DeviceView v = s.View(kT0);
  ASSERT_EQ(v.tags.size(), 2u);
  const TagSample& a = v.tags[0];
  EXPECT_EQ(a.count, kHistory);
  // The raw value keeps the type the poll delivered, while the history holds doubles for whatever
  // type the tag has.
  EXPECT_EQ(a.raw, core::Value(static_cast<int16_t>(polls - 1)));
  // The oldest sample sits at `next` once the ring is full.
  for (size_t k = 0; k < kHistory; ++k) EXPECT_EQ(a.history[(a.next + k) % kHistory], double(polls - kHistory + k));
  const TagSample& b = v.tags[1];
  EXPECT_EQ(b.failure, "refused");  // the last poll (odd) failed
  EXPECT_TRUE(b.raw.is_null());
  // The slot before next is the newest sample. A failed poll takes a slot as NaN, so both tags
  // stay in step, and the true of the poll before it is kept as 1. Adding kHistory first keeps the
  // unsigned index from wrapping below zero when next is 0 or 1.
  EXPECT_TRUE(std::isnan(b.history[(b.next + kHistory - 1) % kHistory]));
  EXPECT_EQ(b.history[(b.next + kHistory - 2) % kHistory], 1.0);
}

TEST(StatusBoard, OutOfRangeTagIndexIsIgnored) {
  DeviceStatus s(twoTags(), nullptr);
  s.Watch(kT0);
  {
    DeviceStatus::Recorder r(s);
    // Two tags make 2 the first index past the end; 99 is far beyond it.
    r.Value(2, core::Value(1));
    r.Failure(99, "x");
  }
  auto v = s.View(kT0);
  ASSERT_EQ(v.tags.size(), 2u);
  EXPECT_EQ(v.tags[0].count, 0u);
  EXPECT_EQ(v.tags[1].count, 0u);
}

TEST(StatusBoard, AWatchAfterALapseStartsTheSamplesOver) {
  DeviceStatus s(twoTags(), nullptr);
  s.Watch(kT0);
  { DeviceStatus::Recorder(s).Value(0, core::Value(1)); }
  s.Watch(kT0 + 1s);  // still watched: the samples go on
  { DeviceStatus::Recorder(s).Value(0, core::Value(2)); }
  EXPECT_EQ(s.View(kT0 + 1s).tags[0].count, 2u);
  const auto later = kT0 + 1h;
  // The earlier watch has lapsed by now, so asking again drops the samples 1 and 2: the count is
  // 1, not 3.
  s.Watch(later);
  { DeviceStatus::Recorder(s).Value(0, core::Value(3)); }
  auto v = s.View(later);
  EXPECT_EQ(v.tags[0].count, 1u);
  EXPECT_EQ(v.tags[0].raw, core::Value(3));
}

TEST(StatusBoard, ViewCarriesSamplesOnlyWhileWatched) {
  DeviceStatus s(twoTags(), nullptr);
  s.Watch(kT0);
  { DeviceStatus::Recorder(s).Value(0, core::Value(1)); }
  EXPECT_EQ(s.View(kT0).tags.size(), 2u);
  // The sample was recorded, but a view at the end of the window leaves the tags out.
  EXPECT_TRUE(s.View(kT0 + kWatchWindow).tags.empty());
}

TEST(StatusBoard, PublishedValuesGoToWatchedDevicesOnly) {
  Board board;
  auto s = board.Register(twoTags(), nullptr);
  const std::vector<entity::KeyedValue> fields{
      {"a", core::Value(2.5)}, {"b", core::Value(true)}, {"other", core::Value(1)}};
  // Nobody watches: nothing is kept, not even the rings.
  board.Published("t1", "pump", fields, kT0);
  s->Watch(kT0);  // the device itself, not through the board: the board's flag stays down
  { DeviceStatus::Recorder(*s).Value(0, core::Value(1)); }
  board.Published("t1", "pump", fields, kT0);
  // The recorded poll gave the tags an entry, yet the published value stays null, because the
  // board looks at its own flag first and only Board::Watch raises it.
  EXPECT_TRUE(s->View(kT0).tags[0].published.is_null());

  ASSERT_EQ(board.Watch("t1", "pump", kT0), s);
  EXPECT_TRUE(board.AnyWatched(kT0));
  board.Published("t1", "pump", fields, kT0);
  // A device that was never registered is passed over, as is the field named other, which matches
  // no tag.
  board.Published("t1", "nobody", fields, kT0);
  auto v = s->View(kT0);
  EXPECT_EQ(v.tags[0].published, core::Value(2.5));
  EXPECT_EQ(v.tags[1].published, core::Value(true));
  EXPECT_FALSE(board.AnyWatched(kT0 + kWatchWindow));
}

TEST(StatusBoard, PublishedBeforeAnyWatchedPollKeepsNothing) {
  DeviceStatus s(twoTags(), nullptr);
  s.Watch(kT0);
  const std::vector<entity::KeyedValue> fields{{"a", core::Value(1)}};
  s.Published(fields);
  auto v = s.View(kT0);
  // The device is watched, but its tags come into being with the first recorded poll; Published
  // alone does not create them.
  EXPECT_TRUE(v.tags.empty());
}

TEST(StatusBoard, PollsOfTheLastMinute) {
  struct Case {
    const char* name;
    std::vector<SteadyClock::duration> polls;  // after kT0
    SteadyClock::duration viewAt;
    // For one poll per second over 90 s, seen at 90 s, the seconds 31 to 89 count, which makes 59:
    // the current second is part of the minute and has no poll yet. Polls at 5 s and 65 s fall on
    // the same slot of a 60 second ring, so the old count must be dropped, giving 1 and not 2.
    uint64_t want;
  } cases[] = {
      {"none", {}, 0s, 0},
      {"three in one second", {0s, 100ms, 900ms}, 1s, 3},
      {"one per second for 90 s", {}, 90s, 59},  // filled below
      {"all older than a minute", {0s, 1s, 2s}, 70s, 0},
      {"a slot reused after a minute counts anew", {5s, 65s}, 66s, 1},
  };
  for (auto& c : cases) {
    if (std::string(c.name) == "one per second for 90 s") {
      for (int i = 0; i < 90; ++i) c.polls.push_back(std::chrono::seconds(i));
    }
    DeviceStatus s(twoTags(), nullptr);
    for (auto at : c.polls) s.PollSucceeded(10ms, kT0 + at);
    EXPECT_EQ(s.View(kT0 + c.viewAt).pollsLastMinute, c.want) << c.name;
  }
}

TEST(StatusBoard, ViewReadsTheDevicesMetricsAndLastError) {
  auto m = std::make_shared<DeviceMetrics>("t1", "pump");
  m->ReadSucceeded(20ms, 3);
  m->Tags(5, 1);
  DeviceStatus s(twoTags(), m);
  s.PollSucceeded(20ms, kT0);
  s.Failed("dial tcp: connection refused", "check the port");
  auto v = s.View(kT0);
  EXPECT_TRUE(v.counters.up);
  EXPECT_EQ(v.counters.lastRequests, 3);
  // These counts come from the DeviceMetrics given to the constructor, not from the two tags in
  // the device info.
  EXPECT_EQ(v.counters.tagsRead, 5u);
  EXPECT_EQ(v.counters.tagsRefused, 1u);
  EXPECT_GT(v.counters.lastSuccess, 0);
  EXPECT_DOUBLE_EQ(v.lastPollSeconds, 0.02);
  EXPECT_EQ(v.error, "dial tcp: connection refused");
  EXPECT_EQ(v.advice, "check the port");
  EXPECT_GT(v.errorAt, 0);
  // No call on the status itself: the view reads the shared metrics anew, so the failure shows at
  // once.
  m->ReadFailed(1s);
  EXPECT_FALSE(s.View(kT0).counters.up);
}

TEST(StatusBoard, RegisterReplacesAndRetainDrops) {
  Board board;
  auto first = board.Register(twoTags(), nullptr);
  // The same table and device again: the new status takes the place of the old one, which lives on
  // only through first.
  auto again = board.Register(twoTags(), nullptr);
  DeviceInfo other = twoTags();
  other.device = "fan";
  board.Register(other, nullptr);
  auto all = board.Devices();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->Info().device, "fan");  // by table, then device
  EXPECT_EQ(all[1], again);
  EXPECT_NE(first, again);
  // Retain takes the table and device pairs to keep; pump is not among them and goes.
  board.Retain({{"t1", "fan"}});
  all = board.Devices();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->Info().device, "fan");
  // Asking for a dropped device gives null and must not raise the board's flag.
  EXPECT_EQ(board.Watch("t1", "pump", kT0), nullptr);
  EXPECT_FALSE(board.AnyWatched(kT0));
}

}  // namespace
}  // namespace runtime::status
