// A tag the PLC refuses, or one no poll can read, costs that tag: its device's
// other tags and the devices sharing its connection go on publishing over the
// same connection.
#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <set>
#include <sstream>

#include "fixture.h"

namespace plc_driver::testing {
namespace {

constexpr uint8_t kV = plcsim::area::kDB;
constexpr uint16_t kVdb = plcsim::Memory::kVMemoryDB;

// The comparison adds 0 or 1, so this counts publications of the device, not its fields.
size_t countOf(const std::vector<entity::Point>& pts, const std::string& id) {
  size_t c = 0;
  for (const auto& p : pts) c += p.ID == id;
  return c;
}

// A set drops order and repeats, so comparing it tells which tags a point carries, neither more
// nor fewer than expected.
std::set<std::string> fieldIds(const entity::Point& p) {
  std::set<std::string> ids;
  for (const auto& f : p.Fields) ids.insert(f.Tag.ID);
  return ids;
}

// The value of a series in the text format, or empty.
std::string sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The space after the name keeps a longer series that merely starts with the same text from
    // matching. The labels have to be part of `series`, since they stand before that space.
    if (line.rfind(series + " ", 0) == 0) return line.substr(series.size() + 1);
  }
  return "";
}

// The value of a series that counts, or nullopt when the series is missing
// or its value is not a whole number.
std::optional<uint64_t> counter(const std::string& text, const std::string& series) {
  const std::string v = sample(text, series);
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The parse has to use up the whole text: "12" gives 12, while "1.5" stops at the dot and gives
  // nullopt, as does a number too large for 64 bits.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// Adds a way to choose block reads per test. Calling withBlockReads replaces the fixture's driver,
// so it has to come before start().
class TagFailureTest : public DriverTest {
 protected:
  void withBlockReads(bool on) {
    driver_ = std::make_unique<S7Driver>([this] { return group_.load(); }, core::ThreadStarter{},
                                         [on] {
                                           // `on` is captured by value because the lambda outlives
                                           // this call inside the driver.
                                           return BlockOptions{on, 8};
                                         });
  }
};

// Each case puts one unreadable tag "x" beside the readable "u" and "v", and a second device on
// the same PLC. In the last case "x" needs bytes 20479 and 20480, but V memory ends at 20479, so a
// range from "v" at 20476 to "x" is refused although "v" alone is readable.
TEST_F(TagFailureTest, AnItemThePlcRefusesCostsOnlyItsTag) {
  struct Case {
    const char* name;
    std::string bad;  // the refused tag "x"
    bool blockReads;
    std::string error;
  };
  const std::string counter = "CPU : Address out of range";
  const std::vector<Case> cases = {
      {"counter beyond the PLC's counters", tagJson("x", "INT", 300, 0, 30, 2), false, counter},
      {"timer beyond the PLC's timers", tagJson("x", "DINT", 300, 0, 31, 4), false, counter},
      {"V word past the end of memory", tagJson("x", "INT", 60000), false, counter},
      {"input past the end of its area", tagJson("x", "BYTE", 60000, 0, 129), false, counter},
      {"V word past the end, block reads", tagJson("x", "INT", 60000), true, counter},
      {"V word whose range runs past the end, block reads", tagJson("x", "INT", 20479), true, counter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    withBlockReads(c.blockReads);
    // The simulator serves all cases, so its counts start again here; otherwise the single connect
    // expected below would include earlier cases.
    plc_.ResetStats();
    ASSERT_FALSE(plc_.WriteBytes(kV, kVdb, 20476, std::vector<uint8_t>{0, 9, 0, 7}));
    ASSERT_FALSE(plc_.WriteBytes(kV, kVdb, 0, std::vector<uint8_t>{0, 42, 0, 43}));
    // "v" sits right before "x" in the range cases, so the range holds both.
    const std::string badTags = tagJson("v", "INT", c.bad.find("20479") != std::string::npos ? 20476 : 0) + "," +
                                tagJson("u", "INT", 2) + "," + c.bad;
    ASSERT_FALSE(start(configJson(
        {deviceJson("bad", plc_.port(), badTags), deviceJson("good", plc_.port(), tagJson("w", "INT", 0))})));
    ASSERT_TRUE(app_.WaitPoints([](auto& p) { return countOf(p, "bad") >= 5 && countOf(p, "good") >= 5; }));
    // All recorded points are checked, not just the latest, so a single early point that lacked a
    // good tag or carried "x" would fail the test.
    for (const auto& p : app_.Points()) {
      const std::set<std::string> want = p.ID == "good" ? std::set<std::string>{"w"} : std::set<std::string>{"u", "v"};
      EXPECT_EQ(fieldIds(p), want) << p.ID << ", from the first period on";
    }
    EXPECT_TRUE(app_.WaitLog("error", "设备=bad,Tag(x)读取错误:" + c.error));
    // When a range is refused, the error must name only the tag at fault, not the neighbours that
    // were read in the same range.
    for (const auto& l : app_.Logs()) {
      EXPECT_EQ(l.text.find("Tag(v)"), std::string::npos) << l.text;
      EXPECT_EQ(l.text.find("Tag(u)"), std::string::npos) << l.text;
    }
    EXPECT_EQ(plc_.GetStats().connects, 1u) << "the connection stays";
    EXPECT_FALSE(sink_->Contains("删除对应handler"));
    // The driver goes first, so that its jobs cannot add points of this case to the recording
    // after it was cleared.
    driver_.reset();
    app_.Clear();
  }
}

// The tags cover three words in a row. "a" and "b" fill the last four bytes of V memory, 20476 to
// 20479, and "x" starts at 20480, right behind them. The refusal of the joint range must lead to
// single reads that still deliver 9 and 7.
TEST_F(TagFailureTest, ARefusedBlockRangeIsSplitOnceAndStaysSplit) {
  withBlockReads(true);
  ASSERT_FALSE(plc_.WriteBytes(kV, kVdb, 20476, std::vector<uint8_t>{0, 9, 0, 7}));
  // V20476..V20481 would be one range, past the end of the 20480 bytes.
  const std::string tags =
      tagJson("a", "INT", 20476) + "," + tagJson("b", "INT", 20478) + "," + tagJson("x", "INT", 20480);
  ASSERT_FALSE(start(configJson({deviceJson("d", plc_.port(), tags)})));
  ASSERT_TRUE(app_.WaitPoints([](auto& p) { return countOf(p, "d") >= 4; }));
  for (const auto& p : app_.Points()) {
    ASSERT_EQ(fieldIds(p), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(field(p, "a")->Value, core::Value(int16_t(9)));
    EXPECT_EQ(field(p, "b")->Value, core::Value(int16_t(7)));
  }
  EXPECT_EQ(sink_->Count("块读取的1个区间被PLC拒绝"), 1u) << "split once, kept for the later polls";
  // After the split one request carries the three words, refused or not.
  const auto stats = plc_.GetStats();
  // Besides showing that several requests went out, this keeps back() below from reading an empty
  // list.
  ASSERT_GE(stats.readItems.size(), 3u);
  EXPECT_EQ(stats.readItems.back(), 3u);
}

// Unlike an address the PLC refuses, an unknown area is found while the configuration is merged.
// Start still succeeds, and only the tag is dropped from the device.
TEST_F(TagFailureTest, AreasNoPollReadsAreRefusedAtTheMergeAndNeverSent) {
  for (int area : {0, 29, 99}) {
    SCOPED_TRACE(area);
    plc_.ResetStats();
    ASSERT_FALSE(start(
        configJson({deviceJson("d", plc_.port(), tagJson("w", "INT", 0) + "," + tagJson("x", "INT", 0, 0, area))})));
    // The message carries the area number, so each round looks for a line of its own.
    EXPECT_TRUE(sink_->Contains(fmt::format("合并配置: 表=tb,设备=d,数据点=x区域{}不是可读取的区域", area)));
    ASSERT_TRUE(app_.WaitPoints([](auto& p) { return countOf(p, "d") >= 3; }));
    for (const auto& p : app_.Points()) EXPECT_EQ(fieldIds(p), (std::set<std::string>{"w"}));
    // Each poll is the one item of "w": the refused tag never reaches the PLC.
    for (size_t items : plc_.GetStats().readItems) EXPECT_EQ(items, 1u);
    EXPECT_EQ(plc_.GetStats().connects, 1u);
    driver_.reset();
    app_.Clear();
    // The old driver was destroyed above, and the next round's start() needs a new one.
    newDriver();
  }
}

// A device may lose its tags at the merge, at the PLC, or some at each. All three must end alike:
// no point, one message naming both tags, a failed poll in the metrics, and a neighbour on the
// same connection that keeps publishing.
TEST_F(TagFailureTest, ADeviceWhoseEveryTagFailsPublishesNothingAndItsPollsCountAsFailed) {
  struct Case {
    const char* name;
    std::string tags;
  };
  const std::vector<Case> cases = {
      {"refused by the PLC", tagJson("x", "INT", 60000) + "," + tagJson("y", "INT", 300, 0, 30, 2)},
      {"left out at the merge", tagJson("x", "INT", 0, 0, 99) + "," + tagJson("y", "INT", 0, 0, 0)},
      {"one left out at the merge, one refused by the PLC",
       tagJson("x", "INT", 0, 0, 99) + "," + tagJson("y", "INT", 60000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh metrics per case let the counters start at zero. They are handed to the app before the
    // driver is created.
    runtime::Metrics metrics;
    app_.UseMetrics(&metrics);
    newDriver();
    plc_.ResetStats();
    ASSERT_FALSE(start(
        configJson({deviceJson("d", plc_.port(), c.tags), deviceJson("ok", plc_.port(), tagJson("w", "INT", 0))})));
    // The list names "x" and "y" in every case, so tags dropped at the merge must still be
    // remembered when the poll reports.
    const std::string named = "数据采集: 设备=d,全部数据点读取失败,本周期不发送数据:[x y]";
    ASSERT_TRUE(app_.WaitPoints([](auto& p) { return countOf(p, "ok") >= 4; }));
    ASSERT_TRUE(app_.WaitLog("error", named));
    EXPECT_EQ(countOf(app_.Points(), "d"), 0u);
    // No log may mention the message queue (消息队列): a poll without values must end before
    // publishing rather than send an empty point.
    for (const auto& l : app_.Logs()) EXPECT_EQ(l.text.find("消息队列"), std::string::npos) << l.text;
    const std::string text = metrics.Serialize();
    const std::string l = R"({device="d",table="tb"})";
    // This asks for more than the absence of successes: the series has to be present with the
    // value 0, because counter() returns nullopt for a missing one.
    EXPECT_EQ(counter(text, "s7_driver_polls_succeeded_total" + l), std::optional<uint64_t>(0));
    const auto failed = counter(text, "s7_driver_polls_failed_total" + l);
    ASSERT_TRUE(failed) << text;
    EXPECT_GE(*failed, 1u);
    // The connection counts as up although each of this device's tags fails, since refused items
    // say nothing about the link.
    EXPECT_EQ(counter(text, "s7_driver_connection_up" + l), std::optional<uint64_t>(1));
    EXPECT_EQ(plc_.GetStats().connects, 1u);
    driver_.reset();  // before the metrics the jobs report into
    // `metrics` is destroyed at the end of this round, so the app must drop its pointer before
    // that.
    app_.UseMetrics(nullptr);
    app_.Clear();
  }
}

// Waiting for four points of "ok" gives "cmds" time to show a wrong poll. Requests of exactly one
// item then prove that only "w" was ever asked for.
TEST_F(TagFailureTest, ADeviceWithoutTagsSendsAndPublishesNothing) {
  ASSERT_FALSE(
      start(configJson({deviceJson("cmds", plc_.port(), ""), deviceJson("ok", plc_.port(), tagJson("w", "INT", 0))})));
  ASSERT_TRUE(app_.WaitPoints([](auto& p) { return countOf(p, "ok") >= 4; }));
  EXPECT_EQ(countOf(app_.Points(), "cmds"), 0u);
  for (const auto& l : app_.Logs()) EXPECT_NE(l.id, "cmds") << l.text;
  for (size_t items : plc_.GetStats().readItems) EXPECT_EQ(items, 1u);
}

// Devices are keyed by table and id together. With the id alone, the second "d1" would replace the
// first, and one table would lose its tag or publish the other's.
TEST_F(TagFailureTest, OneDeviceIdInTwoTablesKeepsEachTablesTags) {
  ASSERT_FALSE(plc_.WriteBytes(kV, kVdb, 0, std::vector<uint8_t>{0, 1, 0, 2}));
  ASSERT_FALSE(start(tablesJson({{"A", {deviceJson("d1", plc_.port(), tagJson("a", "INT", 0))}},
                                 {"B", {deviceJson("d1", plc_.port(), tagJson("b", "INT", 2))}}})));
  ASSERT_TRUE(app_.WaitPoints([](auto& pts) {
    size_t a = 0, b = 0;
    // The conditional picks which counter to raise, so the wait ends only when both tables have
    // published three times.
    for (const auto& p : pts) (p.Table == "A" ? a : b) += p.ID == "d1";
    return a >= 3 && b >= 3;
  }));
  for (const auto& p : app_.Points()) {
    EXPECT_EQ(fieldIds(p), (std::set<std::string>{p.Table == "A" ? "a" : "b"})) << p.Table;
  }
  EXPECT_EQ(driver_->Devices()->size(), 2u);
  EXPECT_EQ(driver_->TagTables()->at({"A", "d1"}).size(), 1u);
}

// Thousands of tags must not be held once per table, device record and job:
// the tag tables hold them, and what else the driver keeps holds none, not
// even as spare capacity.
TEST_F(TagFailureTest, AStartKeepsEachTagOnlyInItsTagTable) {
  ASSERT_FALSE(start(tablesJson({{"A", {deviceJson("d1", plc_.port(), tagJson("a", "INT", 0))}},
                                 {"B", {deviceJson("d1", plc_.port(), tagJson("b", "INT", 2))}}})));
  ASSERT_TRUE(app_.WaitPoints([](auto& pts) { return pts.size() >= 2; }));
  const auto tables = driver_->TagTables();
  EXPECT_EQ(tables->at({"A", "d1"}).count("a"), 1u);
  EXPECT_EQ(tables->at({"B", "d1"}).count("b"), 1u);
  ASSERT_EQ(driver_->Devices()->size(), 2u);
  // Capacity is checked instead of size because clear() empties a vector but keeps its storage;
  // only giving the storage back brings this to 0.
  for (const auto& [key, d] : *driver_->Devices()) EXPECT_EQ(d.DeviceConfig.Tags.capacity(), 0u) << key.table;
  const auto configs = driver_->SiemensConfigs();
  EXPECT_EQ(configs->Device.Tags.capacity(), 0u);
  ASSERT_EQ(configs->Tables.size(), 2u);
  for (const auto& t : configs->Tables) {
    EXPECT_EQ(t.DeviceConfig.Tags.capacity(), 0u) << t.Id;
    for (const auto& d : t.Devices) EXPECT_EQ(d.DeviceConfig.Tags.capacity(), 0u) << t.Id;
  }
}

}  // namespace
}  // namespace plc_driver::testing
