#include <fmt/format.h>

#include <bit>

#include "fixture.h"

namespace plc_driver::testing {
namespace {

// Tags name V memory as area 132, while the simulator stores it as a data block; test data written
// here is what those tags read.
constexpr uint8_t kV = plcsim::area::kDB;
constexpr uint16_t kVdb = plcsim::Memory::kVMemoryDB;

// The connection key of the simulator's endpoint (not on the standard port).
std::string simKey(uint16_t port) { return fmt::format("127.0.0.1:{}$0101$0201", port); }

// WaitPoints calls this with the recorder's mutex held, so it works on the vector passed in;
// calling app_.Points() from such a predicate would lock the same mutex twice.
bool atLeast(const std::vector<entity::Point>& pts, const std::string& id, size_t n) {
  size_t c = 0;
  for (const auto& p : pts) c += p.ID == id;
  return c >= n;
}

TEST_F(DriverTest, DevicesOfOneEndpointShareOneConnectionAndOtherPortsGetTheirOwn) {
  const std::string tags = tagJson("w", "INT", 0);
  // A second PLC behind the same address and TSAPs on another port.
  plcsim::PlcSimulator other;
  ASSERT_FALSE(other.Start());
  // Words are stored high byte first, so {0, 11} reads as INT 11. The two PLCs hold different
  // values, so a device polled over the wrong connection shows the wrong number.
  ASSERT_FALSE(plc_.WriteBytes(kV, kVdb, 0, std::vector<uint8_t>{0, 11}));
  ASSERT_FALSE(other.WriteBytes(kV, kVdb, 0, std::vector<uint8_t>{0, 22}));
  ASSERT_FALSE(start(configJson({deviceJson("d1", plc_.port(), tags), deviceJson("d2", plc_.port(), tags),
                                 deviceJson("d3", other.port(), tags)})));
  const std::string key = simKey(plc_.port());
  // The second device to use a key finds it taken and says so in the log; d1 and d2 differ in
  // nothing but their id.
  EXPECT_TRUE(sink_->Contains(fmt::format("初始化连接: 设备=d2 key已存在({})", key))) << key;
  ASSERT_TRUE(
      app_.WaitPoints([](auto& p) { return atLeast(p, "d1", 2) && atLeast(p, "d2", 2) && atLeast(p, "d3", 2); }));
  // Three devices, two ports, two connections. The simulators' own counts confirm it from the
  // other side, and would also reveal a connection that was opened and then replaced.
  EXPECT_EQ(driver_->Connections().Size(), 2u);
  EXPECT_EQ(plc_.GetStats().connects, 1u);
  EXPECT_EQ(other.GetStats().connects, 1u);
  for (const auto& [id, want] : {std::pair{"d1", 11}, {"d2", 11}, {"d3", 22}}) {
    const auto points = app_.PointsOf(id);
    const auto* f = field(points.back(), "w");
    ASSERT_NE(f, nullptr) << id;
    EXPECT_EQ(f->Value, core::Value(int16_t(want))) << id;
  }
  driver_.reset();  // its connections close before the second simulator goes
}

// Read as hexadecimal, "0101" and "101" are both 257, so the PLC sees the same TSAP. The key is
// built from the configured text, so the two devices still get a connection each.
TEST_F(DriverTest, TsapTextsDecideTheKeyNotTheirNumbers) {
  const std::string tags = tagJson("w", "INT", 0);
  ASSERT_FALSE(start(configJson(
      {deviceJson("d1", plc_.port(), tags, 0.05, "0101"), deviceJson("d2", plc_.port(), tags, 0.05, "101")})));
  ASSERT_TRUE(app_.WaitPoints([](auto& p) { return atLeast(p, "d1", 2) && atLeast(p, "d2", 2); }));
  EXPECT_EQ(driver_->Connections().Size(), 2u);
  EXPECT_EQ(plc_.GetStats().connects, 2u);
}

TEST_F(DriverTest, BitTagsOfOneByteShareOneItem) {
  blockRead_ = false;  // the requests of the per-tag plan
  ASSERT_FALSE(plc_.WriteBytes(kV, kVdb, 10, std::vector<uint8_t>{0xA5}));
  std::string tags;
  for (int bit = 0; bit < 8; ++bit) tags += (bit ? "," : "") + tagJson(fmt::format("b{}", bit), "BOOL", 10, bit);
  plc_.ResetStats();
  ASSERT_FALSE(start(configJson({deviceJson("d", plc_.port(), tags)})));
  ASSERT_TRUE(app_.WaitPoints([](auto& p) { return !p.empty(); }));
  const auto first = app_.Points().front();
  ASSERT_EQ(first.Fields.size(), 8u);
  for (int bit = 0; bit < 8; ++bit) {
    const auto* f = field(first, fmt::format("b{}", bit));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Value, core::Value(int64_t((0xA5 >> bit) & 1))) << "bit " << bit;
  }
  auto stats = plc_.GetStats();
  ASSERT_FALSE(stats.readItems.empty());
  EXPECT_EQ(stats.readItems.front(), 1u);
}

TEST_F(DriverTest, BlockReadsAreTheDefaultAndFalseReadsAnItemPerTag) {
  EXPECT_TRUE(BlockSettings().enabled) << "the setting's default";
  EXPECT_EQ(BlockSettings().gap, 8);
  ASSERT_FALSE(plc_.WriteBytes(kV, kVdb, 0, std::vector<uint8_t>{0, 1, 0, 2, 0, 3, 0, 4}));
  std::string tags;
  for (int i = 0; i < 4; ++i) tags += (i ? "," : "") + tagJson(fmt::format("w{}", i), "INT", 2 * i);
  // Four words in a row: one range item by default, an item per tag when off.
  const struct {
    const char* name;
    std::optional<bool> blockRead;
    size_t items;
  } cases[] = {{"unset", std::nullopt, 1}, {"false", false, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    blockRead_ = c.blockRead;
    newDriver();
    app_.Clear();
    plc_.ResetStats();
    ASSERT_FALSE(start(configJson({deviceJson("d", plc_.port(), tags)})));
    ASSERT_TRUE(app_.WaitPoints([](auto& p) { return !p.empty(); }));
    const auto point = app_.Points().front();
    ASSERT_EQ(point.Fields.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(field(point, fmt::format("w{}", i))->Value, core::Value(int16_t(i + 1)));
    const auto stats = plc_.GetStats();
    ASSERT_FALSE(stats.readItems.empty());
    EXPECT_EQ(stats.readItems.front(), c.items);
    EXPECT_TRUE(sink_->Contains(fmt::format("数据点数量:4,读取item数量:{}", c.items)));
  }
}

TEST_F(DriverTest, ItemsOfOneGroupAreReadInBatchesOfGroupPlusOne) {
  blockRead_ = false;  // the requests of the per-tag plan
  struct Case {
    int64_t group;
    std::vector<size_t> requests;  // item counts of the first poll's requests
  };
  const Case cases[] = {
      {15, {16, 4}},
      {0, std::vector<size_t>(20, 1)},
      {6, {7, 7, 6}},
  };
  std::vector<uint8_t> mem;
  for (int i = 0; i < 20; ++i) {
    const int16_t v = static_cast<int16_t>(i * 300 - 1000);
    mem.push_back(static_cast<uint8_t>(uint16_t(v) >> 8));
    mem.push_back(static_cast<uint8_t>(v));
  }
  ASSERT_FALSE(plc_.WriteBytes(kV, kVdb, 0, mem));
  // Listed in reverse: the read sorts each group by address.
  std::string tags;
  for (int i = 19; i >= 0; --i) tags += (i == 19 ? "" : ",") + tagJson(fmt::format("t{:02}", i), "INT", 2 * i);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    group_ = c.group;
    // A fresh driver: the previous one's polls must not count here.
    newDriver();
    plc_.ResetStats();
    const size_t before = app_.Points().size();
    ASSERT_FALSE(start(configJson({deviceJson("d", plc_.port(), tags)})));
    ASSERT_TRUE(app_.WaitPoints([&](auto& p) { return p.size() > before; }));
    const auto point = app_.Points()[before];
    ASSERT_EQ(point.Fields.size(), 20u);
    for (int i = 0; i < 20; ++i) {
      const auto* f = field(point, fmt::format("t{:02}", i));
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->Value, core::Value(int16_t(i * 300 - 1000)));
    }
    auto stats = plc_.GetStats();
    ASSERT_GE(stats.readItems.size(), c.requests.size());
    EXPECT_EQ(std::vector<size_t>(stats.readItems.begin(), stats.readItems.begin() + c.requests.size()), c.requests);
  }
}

TEST_F(DriverTest, TagsOfDifferentSizesShareOneRequestAndARefusedOneCostsOnlyItself) {
  // An item per tag: twelve words, four reals, one bit byte; or, by default,
  // block ranges.
  std::vector<uint8_t> mem(41);
  for (int k = 0; k < 12; ++k) mem[size_t(2 * k + 1)] = static_cast<uint8_t>(k + 1);
  for (int k = 0; k < 4; ++k) {
    const auto bits = std::bit_cast<uint32_t>(float(k) + 0.5f);
    for (int b = 0; b < 4; ++b) mem[size_t(24 + 4 * k + b)] = static_cast<uint8_t>(bits >> (24 - 8 * b));
  }
  mem[40] = 0b0101;
  ASSERT_FALSE(plc_.WriteBytes(kV, kVdb, 0, mem));
  std::string tags;
  for (int k = 0; k < 12; ++k) tags += (k ? "," : "") + tagJson(fmt::format("i{}", k), "INT", 2 * k);
  for (int k = 0; k < 4; ++k) tags += "," + tagJson(fmt::format("r{}", k), "REAL", 24 + 4 * k);
  for (int k = 0; k < 4; ++k) tags += "," + tagJson(fmt::format("b{}", k), "BOOL", 40, k);
  const std::string far = "," + tagJson("far", "INT", 60000);  // past the end of the memory
  const struct {
    const char* name;
    std::optional<bool> blockRead;
    int64_t group;
    std::string extra;
    std::vector<size_t> poll;  // item counts of the requests of each poll
  } cases[] = {
      // s7.group 17: 18 items a request, as many as PDU 240 takes.
      {"twenty tags", false, 17, "", {17}},
      {"and a refused word", false, 17, far, {18}},
      // The default holds 16 items a request: the bit byte and the words,
      // then what is left of the reals.
      {"twenty tags, default s7.group", false, 15, "", {16, 1}},
      // The default plan: the 41 bytes are one range, the far word another.
      {"twenty tags, default plan", std::nullopt, 15, "", {1}},
      {"and a refused word, default plan", std::nullopt, 15, far, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    blockRead_ = c.blockRead;
    group_ = c.group;
    newDriver();
    app_.Clear();
    plc_.ResetStats();
    ASSERT_FALSE(start(configJson({deviceJson("d", plc_.port(), tags + c.extra)})));
    ASSERT_TRUE(app_.WaitPoints([](auto& p) { return p.size() >= 3; })) << sink_->Matching("读失败");
    for (const auto& point : app_.Points()) {
      ASSERT_EQ(point.Fields.size(), 20u) << sink_->Matching("读取错误");
      for (int k = 0; k < 12; ++k) EXPECT_EQ(field(point, fmt::format("i{}", k))->Value, core::Value(int16_t(k + 1)));
      for (int k = 0; k < 4; ++k) EXPECT_EQ(field(point, fmt::format("r{}", k))->Value, core::Value(float(k) + 0.5f));
      for (int k = 0; k < 4; ++k)
        EXPECT_EQ(field(point, fmt::format("b{}", k))->Value, core::Value(int64_t(k % 2 == 0)));
    }
    // One device: its polls follow each other, the last maybe still going.
    const auto stats = plc_.GetStats();
    const size_t whole = stats.readItems.size() / c.poll.size() * c.poll.size();
    ASSERT_GE(whole, 3 * c.poll.size());
    for (size_t i = 0; i < whole; ++i) EXPECT_EQ(stats.readItems[i], c.poll[i % c.poll.size()]) << "request " << i;
    EXPECT_EQ(stats.connects, 1u);
    if (!c.extra.empty()) {
      EXPECT_TRUE(app_.WaitLog("error", "设备=d,Tag(far)读取错误:CPU : Address out of range"));
    }
  }
}

TEST_F(DriverTest, AGroupLargerThanARequestHoldsIsClampedWithOneWarning) {
  blockRead_ = false;  // the requests of the per-tag plan
  // 20 would make requests of 21 items, more than a multi-read takes and
  // more than a request fits at PDU 240 (18); the largest group the settings
  // can hold must clamp the same way.
  std::string tags;
  for (int i = 0; i < 21; ++i) tags += (i ? "," : "") + tagJson(fmt::format("t{}", i), "INT", 2 * i);
  for (const int64_t group : {int64_t{20}, INT64_MAX}) {
    SCOPED_TRACE(group);
    group_ = group;
    // A fresh driver: the previous one's polls must not count here.
    newDriver();
    plc_.ResetStats();
    const size_t before = app_.Points().size();
    ASSERT_FALSE(start(configJson({deviceJson("d", plc_.port(), tags)})));
    ASSERT_TRUE(app_.WaitPoints([&](auto& p) { return p.size() >= before + 2; }));
    EXPECT_EQ(app_.Points()[before].Fields.size(), 21u);
    auto stats = plc_.GetStats();
    EXPECT_EQ(stats.connects, 1u);
    ASSERT_GE(stats.readItems.size(), 2u);
    EXPECT_EQ(std::vector<size_t>(stats.readItems.begin(), stats.readItems.begin() + 2), (std::vector<size_t>{18, 3}));
    const std::string warning = fmt::format(
        "数据采集: s7.group={}超出每次请求所能容纳的数据项数(PDU长度240),每次请求最多读取18个数据项", group);
    EXPECT_EQ(sink_->Count(warning), 1u) << "once per start, not per poll";
    EXPECT_NE(sink_->Matching(warning).find("WARN"), std::string::npos) << sink_->Matching(warning);
  }
}

TEST_F(DriverTest, TextsWhoseRepliesExceedThePduAreSplitAcrossRequests) {
  // Sixteen 20-byte texts fit one request of 16 items, but their reply
  // (14 + 16 * 24 = 398 bytes) does not fit PDU 240: the PLC would refuse
  // it whole and the connection would be dropped every period.
  std::string tags;
  for (int i = 0; i < 16; ++i) {
    // Twelve characters of "text number ", two digits, a space and five dots make exactly the 20
    // bytes the tag asks for. The number makes a text that lands in the wrong tag visible.
    const std::string text = fmt::format("text number {:02} .....", i);
    ASSERT_FALSE(plc_.WriteBytes(kV, kVdb, 1000 + 20 * i, std::vector<uint8_t>(text.begin(), text.end())));
    tags += (i ? "," : "") + tagJson(fmt::format("s{:02}", i), "STRING", 1000 + 20 * i, 0, 132, 20);
  }
  // And one text longer than any reply: read in chunks by the area read.
  std::vector<uint8_t> big(300);
  // The alphabet repeats every 26 bytes, so chunks joined in the wrong order or at a wrong offset
  // would usually break the sequence.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>('a' + i % 26);
  ASSERT_FALSE(plc_.WriteBytes(kV, kVdb, 2000, big));
  tags += "," + tagJson("big", "STRING", 2000, 0, 132, 300);
  // Read alone too, and refused by the PLC: only that tag is left out.
  tags += "," + tagJson("bigFar", "STRING", 20400, 0, 132, 300);
  plc_.ResetStats();
  ASSERT_FALSE(start(configJson({deviceJson("d", plc_.port(), tags)})));
  ASSERT_TRUE(app_.WaitPoints([](auto& p) { return p.size() >= 2; }));
  for (const auto& point : app_.Points()) {
    // Sixteen short texts and "big" make 17; "bigFar" is the one missing.
    ASSERT_EQ(point.Fields.size(), 17u) << sink_->Matching("读取错误");
    for (int i = 0; i < 16; ++i) {
      const auto* f = field(point, fmt::format("s{:02}", i));
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->Value, core::Value(fmt::format("text number {:02} .....", i)));
    }
    const auto* f = field(point, "big");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Value, core::Value(std::string(big.begin(), big.end())));
  }
  EXPECT_TRUE(app_.HasLog("error", "设备=d,Tag(bigFar)读取错误:CPU : Address out of range"));
  // A single connect shows that neither the long replies nor the refused tag made the driver
  // reconnect.
  EXPECT_EQ(plc_.GetStats().connects, 1u);
  EXPECT_FALSE(sink_->Contains("设备数据点读失败"));
}

// Areas 6 and 7 are the analog inputs and outputs. The bytes from input 16 on are 7D 00, which is
// 32000, then 12 34 56 78, which the DINT at 18 reads whole; output 4 holds FF 9C, which is -100
// as a signed word.
TEST_F(DriverTest, AnalogWordsAreCountedInWords) {
  ASSERT_FALSE(plc_.WriteBytes(plcsim::area::kAI, 0, 16, std::vector<uint8_t>{0x7D, 0x00, 0x12, 0x34, 0x56, 0x78}));
  ASSERT_FALSE(plc_.WriteBytes(plcsim::area::kAQ, 0, 4, std::vector<uint8_t>{0xFF, 0x9C}));
  const std::string tags = tagJson("aiw16", "INT", 16, 0, 6) + "," + tagJson("aiw18", "DINT", 18, 0, 6) + "," +
                           tagJson("aqw4", "INT", 4, 0, 7);
  ASSERT_FALSE(start(configJson({deviceJson("d", plc_.port(), tags)})));
  ASSERT_TRUE(app_.WaitPoints([](auto& p) { return !p.empty(); }));
  const auto point = app_.Points().front();
  ASSERT_EQ(point.Fields.size(), 3u) << sink_->Matching("读取");
  EXPECT_EQ(field(point, "aiw16")->Value, core::Value(int16_t(32000)));
  EXPECT_EQ(field(point, "aiw18")->Value, core::Value(int32_t(0x12345678)));
  EXPECT_EQ(field(point, "aqw4")->Value, core::Value(int16_t(-100)));
  EXPECT_FALSE(sink_->Contains("reqAmount!=resAmount"));
}

// Block reads merge the V tags into a range; the analog words are items of
// their own. Both kinds share a request when they fit one, so block reads
// never cost a request more than an item per tag.
TEST_F(DriverTest, AnalogWordsShareARequestWithTheBlockRangesBesideThem) {
  std::vector<uint8_t> mem(40);
  for (int k = 0; k < 20; ++k) mem[size_t(2 * k + 1)] = static_cast<uint8_t>(k + 1);
  ASSERT_FALSE(plc_.WriteBytes(kV, kVdb, 0, mem));
  ASSERT_FALSE(plc_.WriteBytes(plcsim::area::kAI, 0, 0, std::vector<uint8_t>{0x7D, 0x00, 0xFF, 0x9C}));
  std::string tags = tagJson("aiw0", "INT", 0, 0, 6) + "," + tagJson("aiw2", "INT", 2, 0, 6);
  for (int k = 0; k < 20; ++k) tags += "," + tagJson(fmt::format("v{}", k), "INT", 2 * k);
  const std::string far = "," + tagJson("far", "INT", 60000);  // past the end of V: its range is refused
  const struct {
    const char* name;
    std::optional<bool> block;
    std::string extra;
    std::vector<size_t> poll;  // item counts of the requests of each poll, once settled
  } cases[] = {
      {"block reads: one request of the analog words and the range", true, "", {3}},
      {"an item per tag", false, "", {16, 6}},
      // The refused range's tag is read as an item from then on, beside the
      // words, and the good range still joins them.
      {"a refused range beside them", true, far, {4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    blockRead_ = c.block;
    newDriver();
    app_.Clear();
    ASSERT_FALSE(start(configJson({deviceJson("d", plc_.port(), tags + c.extra)})));
    ASSERT_TRUE(app_.WaitPoints([](auto& p) { return p.size() >= 2; })) << sink_->Matching("读失败");
    plc_.ResetStats();  // past the poll that found the refused range
    app_.Clear();
    ASSERT_TRUE(app_.WaitPoints([](auto& p) { return p.size() >= 3; })) << sink_->Matching("读失败");
    for (const auto& point : app_.Points()) {
      ASSERT_EQ(point.Fields.size(), 22u) << sink_->Matching("读取错误");
      EXPECT_EQ(field(point, "aiw0")->Value, core::Value(int16_t(32000)));
      EXPECT_EQ(field(point, "aiw2")->Value, core::Value(int16_t(-100)));
      for (int k = 0; k < 20; ++k) EXPECT_EQ(field(point, fmt::format("v{}", k))->Value, core::Value(int16_t(k + 1)));
    }
    const auto stats = plc_.GetStats();
    // The reset may have fallen inside a poll: judge whole polls after the first request of one.
    size_t at = 0;
    while (at < stats.readItems.size() && stats.readItems[at] != c.poll.front()) ++at;
    const size_t whole = (stats.readItems.size() - at) / c.poll.size() * c.poll.size();
    ASSERT_GE(whole, 2 * c.poll.size());
    for (size_t i = 0; i < whole; ++i) EXPECT_EQ(stats.readItems[at + i], c.poll[i % c.poll.size()]) << "request " << i;
    if (!c.extra.empty()) {
      EXPECT_TRUE(app_.WaitLog("error", "设备=d,Tag(far)读取错误:CPU : Address out of range"));
    }
  }
}

// Counter 5 and timer 5 share their number and differ only in area, 30 against 31, so grouping by
// number alone would mix their values up.
TEST_F(DriverTest, TimersAndCountersOfOneNumberAreReadFromTheirOwnAreas) {
  ASSERT_FALSE(plc_.WriteCounter(5, plcsim::Counter{1234, true}));
  // 100000 needs more than 16 bits; cut to a word it would read 34464, so t5 and t5i prove that
  // the whole value arrives.
  ASSERT_FALSE(plc_.WriteTimer(5, plcsim::Timer{100000, true}));
  ASSERT_FALSE(plc_.WriteTimer(6, plcsim::Timer{300, false}));
  // The two bytes differ, so the BYTE tag shows which one it took: 2 is the low byte, 1 would be
  // the high one.
  ASSERT_FALSE(plc_.WriteCounter(7, plcsim::Counter{0x0102, false}));
  // The tag takes the value's low bytes: the timer's whole 32-bit value,
  // its 16-bit view, a counter's value or its low byte.
  const std::string tags = tagJson("c5", "INT", 5, 0, 30) + "," + tagJson("t5", "TIME", 5, 0, 31, 4) + "," +
                           tagJson("t5i", "DINT", 5, 0, 31) + "," + tagJson("t6", "INT", 6, 0, 31) + "," +
                           tagJson("c7", "BYTE", 7, 0, 30);
  ASSERT_FALSE(start(configJson({deviceJson("d", plc_.port(), tags)})));
  ASSERT_TRUE(app_.WaitPoints([](auto& p) { return !p.empty(); }));
  const auto point = app_.Points().front();
  ASSERT_EQ(point.Fields.size(), 5u) << sink_->Matching("读取");
  EXPECT_EQ(field(point, "c5")->Value, core::Value(int16_t(1234)));
  EXPECT_EQ(field(point, "t5")->Value, core::Value(uint32_t(100000)));
  EXPECT_EQ(field(point, "t5i")->Value, core::Value(int32_t(100000)));
  EXPECT_EQ(field(point, "t6")->Value, core::Value(int16_t(300)));
  EXPECT_EQ(field(point, "c7")->Value, core::Value(uint8_t(2)));
}

// Item code 0x00 is a reserved code, not a success: a counter answered with
// it has no value, and its untouched buffer must not be published as 0. The
// refusal costs the tag, not the connection.
TEST_F(DriverTest, ACounterAnsweredWithItemCodeZeroIsNotPublished) {
  ASSERT_FALSE(plc_.WriteCounter(5, plcsim::Counter{1234, true}));
  plc_.SetFault({.kind = plcsim::FaultKind::ItemCode, .on = plcsim::FaultTarget::Read, .times = -1, .itemCode = 0x00});
  ASSERT_FALSE(start(configJson({deviceJson("d", plc_.port(), tagJson("c5", "INT", 5, 0, 30))})));
  EXPECT_TRUE(app_.WaitLog("error", "设备=d,Tag(c5)读取错误:CLI : function refused by CPU (Unknown error)"));
  // Three reads give the driver several chances to publish a wrong value or to reconnect before
  // the checks below.
  EXPECT_TRUE(plc_.WaitFor([](const plcsim::Stats& s) { return s.read >= 3; }, std::chrono::seconds(20)));
  EXPECT_EQ(plc_.GetStats().connects, 1u);
  for (const auto& p : app_.Points()) EXPECT_EQ(field(p, "c5"), nullptr) << "a counter without a value was published";
  // Once the fault is gone the same tag has to deliver 1234, so an earlier refusal must not
  // exclude it from later polls.
  plc_.ClearFault();
  ASSERT_TRUE(app_.WaitPoints([](auto& p) { return !p.empty(); }));
  EXPECT_EQ(field(app_.Points().back(), "c5")->Value, core::Value(int16_t(1234)));
}

TEST_F(DriverTest, TagsOfOneAddressShareOneItem) {
  blockRead_ = false;  // the requests of the per-tag plan
  ASSERT_FALSE(plc_.WriteBytes(kV, kVdb, 0, std::vector<uint8_t>{0xFF, 0xFE, 0x00, 0x05}));
  // Two views of V0 (same amount), one of V2, and a bit of V0 that keeps its own item.
  const std::string tags = tagJson("asInt", "INT", 0) + "," + tagJson("asUint", "UINT", 0) + "," +
                           tagJson("word", "WORD", 0) + "," + tagJson("v2", "INT", 2) + "," +
                           tagJson("bit", "BOOL", 0, 1);
  plc_.ResetStats();
  ASSERT_FALSE(start(configJson({deviceJson("d", plc_.port(), tags)})));
  ASSERT_TRUE(app_.WaitPoints([](auto& p) { return !p.empty(); }));
  const auto point = app_.Points().front();
  ASSERT_EQ(point.Fields.size(), 5u);
  EXPECT_EQ(field(point, "asInt")->Value, core::Value(int16_t(-2)));
  EXPECT_EQ(field(point, "asUint")->Value, core::Value(uint16_t(65534)));
  EXPECT_EQ(field(point, "word")->Value, core::Value(uint16_t(65534)));
  EXPECT_EQ(field(point, "v2")->Value, core::Value(int16_t(5)));
  EXPECT_EQ(field(point, "bit")->Value, core::Value(int64_t(1)));
  auto stats = plc_.GetStats();
  ASSERT_FALSE(stats.readItems.empty());
  // The words V0 and V2 and the bit byte: three items, one request.
  EXPECT_EQ(stats.readItems.front(), 3u);
  EXPECT_TRUE(sink_->Contains("数据采集: 设备=d,数据点读取开始,数据点数量:5,读取item数量:3"));
}

TEST_F(DriverTest, CountersAreReadOneAtATimeByNumber) {
  blockRead_ = false;  // the requests of the per-tag plan
  ASSERT_FALSE(plc_.WriteCounter(5, plcsim::Counter{1234, true}));
  ASSERT_FALSE(plc_.WriteBytes(kV, kVdb, 0, std::vector<uint8_t>{0x00, 0x07, 0x00, 0x08}));
  plc_.ResetStats();
  const std::string tags =
      tagJson("c5", "INT", 5, 0, 30, 2) + "," + tagJson("v0", "INT", 0) + "," + tagJson("v2", "INT", 2);
  ASSERT_FALSE(start(configJson({deviceJson("d", plc_.port(), tags)})));
  ASSERT_TRUE(app_.WaitPoints([](auto& p) { return !p.empty(); }));
  const auto point = app_.Points().front();
  const auto* c = field(point, "c5");
  ASSERT_NE(c, nullptr) << sink_->Matching("c5");
  EXPECT_EQ(c->Value, core::Value(int16_t(1234)));
  auto stats = plc_.GetStats();
  ASSERT_GE(stats.readItems.size(), 2u);
  // One request for the two V words, one for the counter on its own.
  std::vector<size_t> first(stats.readItems.begin(), stats.readItems.begin() + 2);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<size_t>{1, 2}));
}

TEST_F(DriverTest, FailedTagsAreLeftOutAndReported) {
  // 00 2A is 42 for "good". The four bytes after it, 7F C0 00 00, are a REAL that is not a number:
  // the read succeeds but there is no value to publish.
  ASSERT_FALSE(plc_.WriteBytes(kV, kVdb, 0, std::vector<uint8_t>{0x00, 0x2A, 0x7F, 0xC0, 0x00, 0x00}));
  const std::string tags =
      tagJson("good", "INT", 0) + "," + tagJson("far", "INT", 60000) + "," + tagJson("nan", "REAL", 2);
  ASSERT_FALSE(start(configJson({deviceJson("d", plc_.port(), tags)})));
  ASSERT_TRUE(app_.WaitPoints([](auto& p) { return !p.empty(); }));
  const auto point = app_.Points().front();
  // Both kinds of failure cost just their own tag: "far" is refused by the PLC, "nan" is rejected
  // after reading, and the point still goes out with the remaining field.
  ASSERT_EQ(point.Fields.size(), 1u);
  EXPECT_EQ(point.Fields[0].Tag.ID, "good");
  EXPECT_EQ(point.Fields[0].Value, core::Value(int16_t(42)));
  EXPECT_EQ(point.Table, "tb");
  EXPECT_TRUE(app_.WaitLog("error", "设备=d,Tag(far)读取错误:CPU : Address out of range"));
  EXPECT_TRUE(sink_->Contains("数据采集: 设备=d,Tag({Tag:{ID:nan"));
  // Matched as a prefix because the logged point goes on after the tag id.
  EXPECT_TRUE(app_.WaitLog("info", "数据采集: 读取成功:{Table:tb ID:d CID: Fields:[{Tag:{ID:good", true));
}

TEST_F(DriverTest, ADroppedConnectionIsRebuiltByTheNextPeriod) {
  ASSERT_FALSE(start(configJson({deviceJson("d", plc_.port(), tagJson("w", "INT", 0))})));
  ASSERT_TRUE(app_.WaitPoints([](auto& p) { return !p.empty(); }));
  plcsim::Fault drop;
  drop.kind = plcsim::FaultKind::Drop;
  drop.on = plcsim::FaultTarget::Read;
  // One drop only, so the reconnected driver can read again.
  drop.times = 1;
  plc_.SetFault(drop);
  ASSERT_TRUE(plc_.WaitFor([](const plcsim::Stats& s) { return s.connects >= 2; }, std::chrono::seconds(20)));
  // Counted after the second connect, when the dropped connection can deliver nothing more; a
  // further point therefore came over the new one.
  const size_t after = app_.Points().size();
  EXPECT_TRUE(app_.WaitPoints([&](auto& p) { return p.size() > after; }));
  EXPECT_TRUE(sink_->Contains(
      fmt::format("数据采集: 设备=d缓存handlers无相应的handler:{}, 准备重新连接...", simKey(plc_.port()))));
  EXPECT_TRUE(sink_->Contains(fmt::format("连接重连: 设备:d key: {}重连成功", simKey(plc_.port()))));
}

TEST_F(DriverTest, APlcOffAtStartIsReconnectedByThePoll) {
  // The port is noted while the simulator still runs, and stopping it leaves nobody listening
  // there.
  const uint16_t port = plc_.port();
  plc_.Stop();
  // An unreachable PLC is no reason for Start to fail; the device is scheduled and its polls keep
  // trying to connect.
  ASSERT_FALSE(start(configJson({deviceJson("d", port, tagJson("w", "INT", 0))})));
  EXPECT_EQ(driver_->Connections().Size(), 0u);
  EXPECT_TRUE(sink_->WaitContains(fmt::format("连接重连: 设备=d key={}", simKey(port))));
  // The failure may be reported as a failed link or as an unreachable address, and either text
  // will do. The TSAPs are logged as numbers: "0101" is 257 and "0201" is 513.
  EXPECT_TRUE(sink_->WaitContains("连接重连: ip=127.0.0.1,localTsap=257,remoteTsap=513 客户端链接失败,等待下次重试") ||
              sink_->Contains("服务端地址无法连接"));
}

TEST_F(DriverTest, ARestartClosesOldConnectionsAndStopsOldJobs) {
  ASSERT_FALSE(start(configJson({deviceJson("old", plc_.port(), tagJson("w", "INT", 0))})));
  ASSERT_TRUE(app_.WaitPoints([](auto& p) { return atLeast(p, "old", 1); }));
  // The different local TSAP gives the new device another key, so the old connection cannot simply
  // be carried over and has to be closed.
  ASSERT_FALSE(start(configJson({deviceJson("new", plc_.port(), tagJson("w", "INT", 0), 0.05, "0102")})));
  // Taken after the second Start has returned: from here on one more point from "old" means its
  // job survived the restart.
  const size_t oldPolls = app_.PointsOf("old").size();
  EXPECT_TRUE(app_.WaitPoints([](auto& p) { return atLeast(p, "new", 3); }));
  EXPECT_EQ(app_.PointsOf("old").size(), oldPolls);
  EXPECT_EQ(driver_->Connections().Size(), 1u);
  // The simulator notices the closed socket in its own time, so this is waited for, unlike the
  // driver's own count.
  EXPECT_TRUE(plc_.WaitFor([](const plcsim::Stats& s) { return s.openConnections == 1; }, std::chrono::seconds(20)));
  EXPECT_TRUE(sink_->Contains(fmt::format("驱动重启: key={},连接关闭", simKey(plc_.port()))));
  ASSERT_EQ(driver_->Devices()->size(), 1u);
  EXPECT_EQ(driver_->Devices()->begin()->first.device, "new");
}

// 0.0004 seconds is 0.4 milliseconds, above zero as written but still treated as no period. Start
// succeeds all the same and the other device is polled.
TEST_F(DriverTest, ADeviceWithoutAPositivePeriodIsNotScheduled) {
  ASSERT_FALSE(start(configJson({deviceJson("zero", plc_.port(), tagJson("w", "INT", 0), 0.0004),
                                 deviceJson("ok", plc_.port(), tagJson("w", "INT", 0))})));
  bool named = false;
  // The error has to carry the device's id and the configured number, so a user can find the bad
  // setting.
  for (const auto& l : app_.Logs())
    named = named || (l.level == "error" && l.id == "zero" && l.text.find("0.0004") != std::string::npos);
  EXPECT_TRUE(named);
  EXPECT_TRUE(app_.WaitPoints([](auto& p) { return atLeast(p, "ok", 3); }));
  // Checked after "ok" has delivered three points, which gives a wrongly scheduled "zero" time to
  // show up.
  EXPECT_TRUE(app_.PointsOf("zero").empty());
}

// An Error that is true means failure. The first document does not parse; the second is valid JSON
// but has no id and an empty table list. Neither may leave a connection behind.
TEST_F(DriverTest, BadDocumentsFailStart) {
  EXPECT_TRUE(start("{not json"));
  EXPECT_TRUE(start(R"({"tables": []})"));
  EXPECT_EQ(driver_->Connections().Size(), 0u);
}

}  // namespace
}  // namespace plc_driver::testing
