#include <fmt/format.h>

#include "fixture.h"

namespace plc_driver::testing {
namespace {

constexpr uint8_t kV = plcsim::area::kDB;
constexpr uint16_t kVdb = plcsim::Memory::kVMemoryDB;

// Devices d1..d3 on the simulator; slow polls keep the writes in front.
class WriteTest : public DriverTest {
 protected:
  // The devices have no tags, so they make no reads of their own that could use up a fault meant
  // for a write. Different TSAPs give each device its own connection, and the tests rely on that
  // count of 3.
  void SetUp() override {
    DriverTest::SetUp();
    ASSERT_FALSE(
        start(configJson({deviceJson("d1", plc_.port(), "", 600), deviceJson("d2", plc_.port(), "", 600, "0102"),
                          deviceJson("d3", plc_.port(), "", 600, "0103")})));
    ASSERT_TRUE(waitConnections(3));
  }
  // The table is fixed to "tb"; tests that need another one build the command themselves.
  entity::Command command(const std::string& id, const std::string& body) {
    return entity::Command{"tb", id, "sn", core::Bytes(body.begin(), body.end())};
  }
  // Reads the simulator's memory directly, so the result does not depend on the driver under test.
  std::vector<uint8_t> vBytes(size_t start, size_t n) { return plc_.ReadBytes(kV, kVdb, start, n).value(); }
};

// A Start opens its connections in the background; a write that arrives
// while its connection is being opened waits for it instead of failing.
TEST_F(DriverTest, AWriteRightAfterAStartWaitsForItsConnection) {
  // Set before the start, or the connect could be over before the delay applies. Only one connect
  // is held up, by 500 ms.
  plc_.SetFault({.kind = plcsim::FaultKind::Latency,
                 .on = plcsim::FaultTarget::Connect,
                 .times = 1,
                 .delay = std::chrono::milliseconds(500)});
  ASSERT_FALSE(start(configJson({deviceJson("d1", plc_.port(), "", 600)})));
  // Shows that start returned while the connect was still pending, so the write below really
  // arrives in that gap.
  EXPECT_EQ(driver_->Connections().Size(), 0u) << "still connecting";
  const std::string body = R"({"area": 132, "start": 20, "dataType": "INT", "params": 77})";
  auto written = driver_->WriteTag(core::Context(), app_,
                                   entity::Command{"tb", "d1", "sn", core::Bytes(body.begin(), body.end())});
  ASSERT_TRUE(written.ok()) << written.error().Message();
  EXPECT_EQ(plc_.ReadBytes(kV, kVdb, 20, 2).value(), (std::vector<uint8_t>{0, 77}));
}

// A bit goes as one bit item: nothing is read, the rest of its byte stays.
TEST_F(WriteTest, WriteTagSetsOneBitAndReadsNothing) {
  ASSERT_FALSE(plc_.WriteBytes(kV, kVdb, 10, std::vector<uint8_t>{0x01}));
  const uint64_t reads = plc_.GetStats().read;
  auto res =
      driver_->WriteTag(core::Context(), app_,
                        command("d1", R"({"area": 132, "start": 10, "dataType": "BOOL", "bitIndex": 3, "params": 1})"));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(vBytes(10, 1), std::vector<uint8_t>{0x09});
  EXPECT_EQ(plc_.GetStats().read, reads);
  EXPECT_EQ(plc_.GetStats().write, 1u);
  EXPECT_TRUE(app_.HasLog("info", "写入成功:设备=d1,值1"));
}

// A write-tag's bit outside its byte is refused naming the op, as a
// command's is; nothing is sent and the connection stays.
TEST_F(WriteTest, AWriteTagBitOutsideItsByteIsRefusedNamingTheOp) {
  for (int bit : {-1, 8}) {
    SCOPED_TRACE(bit);
    auto res = driver_->WriteTag(
        core::Context(), app_,
        command("d1",
                fmt::format(R"({{"area": 132, "start": 10, "dataType": "BOOL", "bitIndex": {}, "params": 1}})", bit)));
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().Message(),
              fmt::format("写入数据: 设备=d1,Op({{Area:132 WordLen:2 DBNumber:1 Start:10 Amount:1 DataType:BOOL "
                          "BitIndex:{0} Param: Value:1 Err:}})类型错误:BOOL位索引{0}超出范围0-7",
                          bit));
  }
  EXPECT_EQ(vBytes(10, 1), std::vector<uint8_t>{0x00});
  EXPECT_EQ(plc_.GetStats().write, 0u);
  EXPECT_EQ(driver_->Connections().Size(), 3u);
}

// A write logs with the fields of the request's context.
TEST_F(WriteTest, AWriteLogsWithTheRequestsContext) {
  auto tag = driver_->WriteTag(logger::NewTraceIDContext(core::Context(), "tag-req"), app_,
                               command("d1", R"({"area": 132, "start": 20, "dataType": "INT", "params": 5})"));
  ASSERT_TRUE(tag.ok()) << tag.error().Message();
  auto run = driver_->Run(logger::NewTraceIDContext(core::Context(), "run-req"), app_,
                          command("d2", R"({"ops": [{"area": 132, "start": 22, "dataType": "INT", "value": 6}]})"));
  ASSERT_TRUE(run.ok()) << run.error().Message();
  for (const auto& [device, trace] : {std::pair{"d1", "tag-req"}, std::pair{"d2", "run-req"}}) {
    for (const std::string& text :
         {fmt::format("写入数据: 最终设备={},写入执行items=", device), fmt::format("写入成功:设备={},值", device)}) {
      const std::string line = sink_->Matching(text);
      ASSERT_FALSE(line.empty()) << text;
      EXPECT_NE(line.find(fmt::format(R"("trace_id":"{}")", trace)), std::string::npos) << line;
    }
  }
}

// Concurrent bit writes into one byte, slowed at the PLC, all land.
TEST_F(WriteTest, ConcurrentBitWritesIntoOneByteAllLand) {
  ASSERT_FALSE(plc_.WriteBytes(kV, kVdb, 12, std::vector<uint8_t>{0x00}));
  plc_.SetFault({.kind = plcsim::FaultKind::Latency,
                 .on = plcsim::FaultTarget::Write,
                 .times = -1,
                 .delay = std::chrono::milliseconds(5)});
  for (int on : {1, 0}) {
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int bit = 0; bit < 8; ++bit) {
      writers.emplace_back([&, bit] {
        auto body =
            fmt::format(R"({{"area": 132, "start": 12, "dataType": "BOOL", "bitIndex": {}, "params": {}}})", bit, on);
        if (!driver_->WriteTag(core::Context(), app_, command("d1", body)).ok()) ++failures;
      });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(vBytes(12, 1), std::vector<uint8_t>{static_cast<uint8_t>(on ? 0xFF : 0x00)}) << "bits set to " << on;
  }
  plc_.ClearFault();
}

// The PLC program changes another bit of the byte while a bit write is under
// way (here: once the PLC has answered any read the write might make, while
// that answer is held back). Its change survives.
TEST_F(WriteTest, ABitChangedByThePlcDuringABitWriteSurvives) {
  ASSERT_FALSE(plc_.WriteBytes(kV, kVdb, 14, std::vector<uint8_t>{0x00}));
  const uint64_t reads = plc_.GetStats().read;
  plc_.SetFault({.kind = plcsim::FaultKind::Latency,
                 .on = plcsim::FaultTarget::Read,
                 .times = 1,
                 .delay = std::chrono::milliseconds(300)});
  std::thread writer([&] {
    auto res = driver_->WriteTag(
        core::Context(), app_,
        command("d1", R"({"area": 132, "start": 14, "dataType": "BOOL", "bitIndex": 3, "params": 1})"));
    EXPECT_TRUE(res.ok()) << res.error().Message();
  });
  // Whichever comes first: a read of the byte, or the write itself.
  plc_.WaitFor([&](const plcsim::Stats& s) { return s.read > reads || s.write > 0; }, std::chrono::seconds(20));
  ASSERT_FALSE(plc_.WriteBit(kV, kVdb, 14, 5, true));
  writer.join();
  plc_.ClearFault();
  EXPECT_EQ(vBytes(14, 1), std::vector<uint8_t>{0x28});
}

// Every data type on every kind of area, without an amount, with the type's
// amount and with wrong ones, at bits -1, 0, 7 and 8: the reply, the reason
// of a refusal, and exactly which PLC memory changed (none when refused).
// Every area holds a pattern of its own, so a byte written anywhere else
// shows.
TEST_F(WriteTest, EveryTypeOnEveryAreaWritesExactlyItsBytesOrIsRefused) {
  enum class Kind { Bytes, Words, Counter, Timer };
  struct Area {
    const char* name;
    int code;
    Kind kind;
    uint8_t simArea;  // byte and word areas
    uint16_t db;
  };
  const Area areas[] = {
      {"I", 0x81, Kind::Bytes, plcsim::area::kInputs, 0},
      {"Q", 0x82, Kind::Bytes, plcsim::area::kOutputs, 0},
      {"M", 0x83, Kind::Bytes, plcsim::area::kFlags, 0},
      {"V", 132, Kind::Bytes, kV, kVdb},
      {"AI", 6, Kind::Words, plcsim::area::kAI, 0},
      {"AQ", 7, Kind::Words, plcsim::area::kAQ, 0},
      {"C", 30, Kind::Counter, 0, 0},
      {"T", 31, Kind::Timer, 0, 0},
  };
  const auto addressedByByte = [](const Area& a) { return a.kind == Kind::Bytes || a.kind == Kind::Words; };
  struct Type {
    const char* name;
    int64_t size;  // 0: a text, as long as its value
    bool needsAmount;
    const char* value;
    std::vector<uint8_t> bytes;  // the value as written; no zero among them
  };
  const Type types[] = {
      {"BOOL", 1, false, "", {}},
      {"BYTE", 1, false, "90", {0x5A}},
      {"USINT", 1, false, "200", {0xC8}},
      {"SINT", 1, false, "-3", {0xFD}},
      {"INT", 2, false, "4660", {0x12, 0x34}},
      {"UINT", 2, false, "65000", {0xFD, 0xE8}},
      {"WORD", 2, false, "43981", {0xAB, 0xCD}},
      {"DINT", 4, false, "305419896", {0x12, 0x34, 0x56, 0x78}},
      {"UDINT", 4, false, "4023233417", {0xEF, 0xCD, 0xAB, 0x89}},
      {"DWORD", 4, false, "2882400001", {0xAB, 0xCD, 0xEF, 0x01}},
      {"TIME", 4, true, "16909060", {0x01, 0x02, 0x03, 0x04}},
      {"REAL", 4, false, "3.1415927", {0x40, 0x49, 0x0F, 0xDB}},
      {"LINT", 8, false, "-81985529216486896", {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}},
      {"ULINT", 8, false, "1311768467463790320", {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}},
      {"LWORD", 8, false, "81985529216486895", {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
      {"STRING", 0, true, "AbCd", {'A', 'b', 'C', 'd'}},
      {"WSTRING", 0, true, "wXyZ", {'w', 'X', 'y', 'Z'}},
  };
  // Absent, the type's own, and wrong ones: half (odd for a word area when
  // the type has 2 bytes) and double; a text gets room to spare and too little.
  const auto amountsOf = [](const Type& t) -> std::vector<int64_t> {
    if (t.size == 0) return {0, 4, 6, 2};
    if (t.size == 1) return {0, 1, 2};
    return {0, t.size, t.size / 2, t.size * 2};
  };
  // Why the driver refuses a row, in the order it looks; empty: written.
  const auto refusal = [](const Area& a, const Type& t, int64_t amount, int bit) -> std::string {
    const bool isBool = std::string_view(t.name) == "BOOL";
    const bool counterOrTimer = a.kind == Kind::Counter || a.kind == Kind::Timer;
    if (amount == 0 && t.needsAmount) return "STRING,WSTRING,TIME必须配置字长度";
    if (amount == 0) amount = t.size;
    if (isBool && a.kind == Kind::Words) return "AI/AQ按字写入,不能写入单个位";
    if (isBool && counterOrTimer) return "计数器和定时器不能按位写入";
    if (isBool && (bit < 0 || bit > 7)) return fmt::format("BOOL位索引{}超出范围0-7", bit);
    if (a.kind == Kind::Words && amount % 2 != 0) return "AI/AQ按字写入,字节数必须为偶数";
    if (a.kind == Kind::Counter && amount > 2) return "计数器数据点字长度只能为1或2";
    if (a.kind == Kind::Timer && amount != 1 && amount != 2 && amount != 4) return "定时器数据点字长度只能为1,2或4";
    if (t.size > 0 && amount != t.size) return fmt::format("{}的字节长度应为{},不是{}", t.name, t.size, amount);
    if (t.size == 0 && amount < 4) return fmt::format("{}的值有4个字节,超出字节长度{}", t.name, amount);
    return "";
  };

  constexpr size_t kStart = 4;
  constexpr size_t kSpan = 24;
  constexpr size_t kElements = 8;
  struct Memory {
    std::vector<std::vector<uint8_t>> bytes;                  // the first kSpan bytes of each byte or word area
    std::vector<std::pair<uint32_t, bool>> counters, timers;  // value and status bit of the first kElements
  };
  // Byte i of the k-th area is 0x40 + k * (kSpan + 1) + i: no two alike in
  // any area, and the written byte's bits 0 and 7 are set in some areas and
  // clear in others.
  const auto pattern = [&] {
    Memory m;
    for (size_t k = 0; k < std::size(areas); ++k) {
      if (!addressedByByte(areas[k])) continue;
      std::vector<uint8_t> p(kSpan);
      for (size_t i = 0; i < kSpan; ++i) p[i] = static_cast<uint8_t>(0x40 + k * (kSpan + 1) + i);
      m.bytes.push_back(std::move(p));
    }
    for (size_t i = 0; i < kElements; ++i) {
      m.counters.emplace_back(static_cast<uint32_t>(1000 + i), i % 2 == 1);
      m.timers.emplace_back(static_cast<uint32_t>(100000 + i), i % 2 == 0);
    }
    return m;
  }();
  const auto reset = [&] {
    size_t n = 0;
    for (const Area& a : areas) {
      if (addressedByByte(a)) {
        ASSERT_FALSE(plc_.WriteBytes(a.simArea, a.db, 0, pattern.bytes[n++]));
      }
    }
    for (size_t i = 0; i < kElements; ++i) {
      ASSERT_FALSE(
          plc_.WriteCounter(i, {static_cast<uint16_t>(pattern.counters[i].first), pattern.counters[i].second}));
      ASSERT_FALSE(plc_.WriteTimer(i, {pattern.timers[i].first, pattern.timers[i].second}));
    }
  };
  const auto read = [&] {
    Memory m;
    for (const Area& a : areas) {
      if (addressedByByte(a)) m.bytes.push_back(plc_.ReadBytes(a.simArea, a.db, 0, kSpan).value());
    }
    for (size_t i = 0; i < kElements; ++i) {
      const auto c = plc_.ReadCounter(i).value();
      const auto t = plc_.ReadTimer(i).value();
      m.counters.emplace_back(c.value, c.done);
      m.timers.emplace_back(t.value, t.done);
    }
    return m;
  };
  // One line per area, so a failure shows which byte differs.
  const auto shown = [&](const Memory& m) {
    std::string out;
    size_t n = 0;
    for (const Area& a : areas) {
      out += fmt::format("{}:", a.name);
      if (addressedByByte(a)) {
        for (uint8_t b : m.bytes[n]) out += fmt::format(" {:02x}", b);
        ++n;
      }
      for (const auto& [value, done] : a.kind == Kind::Counter ? m.counters
                                       : a.kind == Kind::Timer ? m.timers
                                                               : decltype(m.counters){}) {
        out += fmt::format(" {}{}", value, done ? "+" : "");
      }
      out += "\n";
    }
    return out;
  };

  reset();
  size_t byteArea = 0;
  for (const Area& a : areas) {
    for (const Type& t : types) {
      const bool isBool = std::string_view(t.name) == "BOOL";
      for (int64_t amount : amountsOf(t)) {
        for (int bit : {-1, 0, 7, 8}) {
          SCOPED_TRACE(fmt::format("{} {} amount {} bit {}", a.name, t.name, amount, bit));
          const std::string reason = refusal(a, t, amount, bit);
          const bool written = reason.empty();
          Memory want = pattern;
          std::string value = t.value;
          if (written && isBool) {
            // The bit the pattern does not have.
            std::vector<uint8_t>& b = want.bytes[byteArea];
            value = (b[kStart] >> bit & 1) != 0 ? "0" : "1";
            b[kStart] = static_cast<uint8_t>(b[kStart] ^ 1u << bit);
          } else if (written && addressedByByte(a)) {
            std::vector<uint8_t> field = t.bytes;
            field.resize(static_cast<size_t>(amount == 0 ? t.size : amount), 0);  // a text's zeros after it
            std::copy(field.begin(), field.end(), want.bytes[byteArea].begin() + kStart);
          } else if (written) {
            // The op's bytes are the low bytes of the whole value.
            uint32_t v = 0;
            for (uint8_t x : t.bytes) v = v << 8 | x;
            (a.kind == Kind::Counter ? want.counters : want.timers)[kStart].first = v;
          } else if (isBool) {
            value = "1";
          }
          const std::string amountKey = amount == 0 ? "" : fmt::format(R"("amount": {}, )", amount);
          const std::string body = fmt::format(
              R"({{"ops": [{{"area": {}, "start": {}, "dataType": "{}", {}"bitIndex": {}, "value": "{}"}}]}})", a.code,
              kStart, t.name, amountKey, bit, value);
          const uint64_t writes = plc_.GetStats().write;
          auto res = driver_->Run(core::Context(), app_, command("d1", body));

          ASSERT_EQ(res.ok(), written) << (res.ok() ? "written" : res.error().Message());
          EXPECT_EQ(shown(read()), shown(want));
          EXPECT_EQ(plc_.GetStats().write, writes + (written ? 1 : 0));
          if (!written) {
            const std::string& msg = res.error().Message();
            EXPECT_EQ(msg.rfind(fmt::format("写入数据: 设备=d1,Op({{Area:{} ", a.code), 0), 0u) << msg;
            EXPECT_NE(msg.find(fmt::format(" DataType:{} BitIndex:{} ", t.name, bit)), std::string::npos) << msg;
            const std::string tail = ")类型错误:" + reason;
            EXPECT_TRUE(msg.size() >= tail.size() && msg.compare(msg.size() - tail.size(), tail.size(), tail) == 0)
                << msg << "\nwants the reason " << reason;
          } else {
            reset();
          }
        }
      }
    }
    if (addressedByByte(a)) ++byteArea;
  }
  EXPECT_EQ(driver_->Connections().Size(), 3u) << "refusals keep their connection";
}

// 13 INT ops do not fit one request at PDU 240: they go in two, in op order.
TEST_F(WriteTest, OpsBeyondOneRequestGoInSeveralInOpOrder) {
  std::string ops;
  for (int i = 0; i < 13; ++i) {
    ops += fmt::format(R"({}{{"area": 132, "start": {}, "dataType": "INT", "value": {}}})", i ? "," : "", 100 + 2 * i,
                       1000 + i);
  }
  auto res = driver_->Run(core::Context(), app_, command("d1", R"({"ops": [)" + ops + "]}"));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  const auto v = vBytes(100, 26);
  for (int i = 0; i < 13; ++i) EXPECT_EQ(v[2 * i] << 8 | v[2 * i + 1], 1000 + i) << "op " << i + 1;
  const auto stats = plc_.GetStats();
  EXPECT_EQ(stats.write, 2u);
  EXPECT_EQ(std::vector<size_t>(stats.writeItems.begin(), stats.writeItems.end()), (std::vector<size_t>{12, 1}));
  EXPECT_EQ(driver_->Connections().Size(), 3u);
}

// The second request fails on the wire (its reply never comes): the reply
// names the ops the first one wrote and the connection is dropped.
TEST_F(WriteTest, ALaterRequestThatFailsSaysWhichOpsWereWritten) {
  ASSERT_FALSE(plc_.WriteBytes(kV, kVdb, 100, std::vector<uint8_t>(26, 0)));
  std::string ops;
  for (int i = 0; i < 13; ++i) {
    ops += fmt::format(R"({}{{"area": 132, "start": {}, "dataType": "INT", "value": {}}})", i ? "," : "", 100 + 2 * i,
                       1000 + i);
  }
  plc_.SetFault({.kind = plcsim::FaultKind::Drop, .on = plcsim::FaultTarget::Write, .times = 1, .after = 1});
  auto res = driver_->Run(core::Context(), app_, command("d1", R"({"ops": [)" + ops + "]}"));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(
      res.error().Message().rfind("写入数据: 设备=d1,13个Op中已写入第[1 2 3 4 5 6 7 8 9 10 11 12]个,其余写入失败:", 0),
      0u)
      << res.error().Message();
  const auto v = vBytes(100, 26);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(v[2 * i] << 8 | v[2 * i + 1], 1000 + i) << "op " << i + 1;
  EXPECT_EQ(driver_->Connections().Size(), 2u);
}

// An op no request can carry at the PDU is refused before anything is sent,
// and the connection serves the next request.
TEST_F(WriteTest, AnOpLargerThanAnyRequestIsRefusedAndTheConnectionStays) {
  auto res = driver_->Run(core::Context(), app_, command("d1", R"({"ops": [
      {"area": 132, "start": 0, "dataType": "INT", "value": 5},
      {"area": 132, "start": 300, "dataType": "STRING", "amount": 230, "value": "long"}]})"));
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().Message().find("超出PLC的PDU长度240,未写入"), std::string::npos) << res.error().Message();
  EXPECT_EQ(plc_.GetStats().write, 0u);
  EXPECT_EQ(driver_->Connections().Size(), 3u);
  auto next = driver_->WriteTag(core::Context(), app_,
                                command("d1", R"({"area": 132, "start": 0, "dataType": "INT", "params": 6})"));
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_EQ(vBytes(0, 2), (std::vector<uint8_t>{0, 6}));
}

// An op takes its request parameter's value. A text without its byte count
// cannot be written as asked: the whole command is refused, nothing of it
// sent, and the connection serves the same command with the count.
TEST_F(WriteTest, RunTakesOpValuesFromTheRequestParameters) {
  const auto body = [](const std::string& stringAmount) {
    return R"({"id": "c", "params": {"p1": 3}, "ops": [
      {"area": 132, "start": 20, "dataType": "INT", "param": "p1", "value": 99},
      {"area": 132, "start": 22, "dataType": "REAL", "value": 1.5},
      {"area": 132, "start": 30, "dataType": "STRING", )" +
           stringAmount + R"("value": "written"}]})";
  };
  auto refused = driver_->Run(core::Context(), app_, command("d2", body("")));
  ASSERT_FALSE(refused.ok());
  const std::string& msg = refused.error().Message();
  EXPECT_EQ(msg.rfind("写入数据: 设备=d2,Op({Area:132 WordLen:2 DBNumber:1 Start:30 Amount:0 DataType:STRING", 0), 0u)
      << msg;
  EXPECT_NE(msg.find(")类型错误:STRING,WSTRING,TIME必须配置字长度"), std::string::npos) << msg;
  EXPECT_TRUE(app_.HasLog("error", "STRING,WSTRING,TIME必须配置字长度"));
  EXPECT_EQ(plc_.GetStats().write, 0u);
  EXPECT_EQ(vBytes(20, 17), std::vector<uint8_t>(17, 0));
  EXPECT_EQ(driver_->Connections().Size(), 3u);

  auto res = driver_->Run(core::Context(), app_, command("d2", body(R"("amount": 7, )")));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(vBytes(20, 6), (std::vector<uint8_t>{0x00, 0x03, 0x3F, 0xC0, 0x00, 0x00}));
  EXPECT_EQ(vBytes(30, 8), (std::vector<uint8_t>{'w', 'r', 'i', 't', 't', 'e', 'n', 0x00}));
  EXPECT_EQ(plc_.GetStats().write, 1u);
}

// Every value is converted before anything is sent, so the good op at 40 is held back along with
// the bad one at 42. A request is not left half written for this reason.
TEST_F(WriteTest, AValueThatDoesNotConvertStopsTheWholeRequest) {
  const std::string body = R"({"ops": [{"area": 132, "start": 40, "dataType": "INT", "value": 5},
      {"area": 132, "start": 42, "dataType": "INT", "value": 12.5}]})";
  auto res = driver_->Run(core::Context(), app_, command("d1", body));
  ASSERT_FALSE(res.ok());
  // The start of 42 in the message tells which op was at fault; the text after it is not compared.
  EXPECT_EQ(res.error().Message().rfind("写入数据: 设备=d1,Op({Area:132 WordLen:2 DBNumber:1 Start:42", 0), 0u)
      << res.error().Message();
  EXPECT_NE(res.error().Message().find("类型错误:写入类型转换失败:12.5到INT"), std::string::npos);
  EXPECT_EQ(plc_.GetStats().write, 0u);
  EXPECT_EQ(vBytes(40, 2), (std::vector<uint8_t>{0, 0}));
}

// The PLC answers the request but refuses the item in it, so the item's result has to be looked at
// as well as the call's.
TEST_F(WriteTest, ARefusedItemIsAFailureNotASuccess) {
  auto res = driver_->Run(core::Context(), app_,
                          command("d1", R"({"ops": [{"area": 132, "start": 60000, "dataType": "INT", "value": 1}]})"));
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().Message().find("写入失败:CPU : Address out of range"), std::string::npos);
  // The success line must not be logged for a refused item, or the log would contradict the
  // returned error.
  EXPECT_FALSE(app_.HasLog("info", "写入成功:设备=d1,值1"));
}

// A write the PLC refuses item by item says nothing about the connection,
// which stays; one that goes wrong on the wire may leave a reply due that
// would answer the next request, so its connection is dropped.
TEST_F(WriteTest, AWriteThatFailsOnTheWireDropsItsConnectionARefusedOneKeepsIt) {
  const std::string bit = R"({"area": 132, "start": 10, "dataType": "BOOL", "bitIndex": 3, "params": 1})";
  plc_.SetFault({.kind = plcsim::FaultKind::ItemCode, .on = plcsim::FaultTarget::Write, .times = 1, .itemCode = 0x05});
  auto res = driver_->WriteTag(core::Context(), app_, command("d2", bit));
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().Message().find("写入失败:CPU : Address out of range"), std::string::npos)
      << res.error().Message();
  EXPECT_EQ(driver_->Connections().Size(), 3u);

  plc_.SetFault({.kind = plcsim::FaultKind::Garbage, .on = plcsim::FaultTarget::Write, .times = 1});
  res = driver_->WriteTag(core::Context(), app_, command("d1", bit));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(driver_->Connections().Size(), 2u);
  EXPECT_TRUE(plc_.WaitFor([](const plcsim::Stats& s) { return s.openConnections == 2; }, std::chrono::seconds(20)));
}

// Covers both entry points with even sizes, then one odd size that has to be refused.
TEST_F(WriteTest, AnalogOutputsAreWrittenInWholeWords) {
  const auto aq = [&](size_t start, size_t n) { return plc_.ReadBytes(plcsim::area::kAQ, 0, start, n).value(); };
  auto tag = driver_->WriteTag(core::Context(), app_,
                               command("d1", R"({"area": 7, "start": 4, "dataType": "INT", "params": -100})"));
  ASSERT_TRUE(tag.ok()) << tag.error().Message();
  // -100 as a 16-bit two's complement number is 0xFF9C.
  EXPECT_EQ(aq(4, 2), (std::vector<uint8_t>{0xFF, 0x9C}));
  auto run = driver_->Run(core::Context(), app_, command("d1", R"({"ops": [
      {"area": 7, "start": 8, "dataType": "DINT", "value": 305419896}]})"));
  ASSERT_TRUE(run.ok()) << run.error().Message();
  // 305419896 is 0x12345678, which spans two output words with the high word first.
  EXPECT_EQ(aq(8, 4), (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}));
  // One byte of a word cannot be written without zeroing its neighbour.
  ASSERT_FALSE(plc_.WriteBytes(plcsim::area::kAQ, 0, 12, std::vector<uint8_t>{0xAA, 0xBB}));
  auto odd = driver_->Run(core::Context(), app_,
                          command("d1", R"({"ops": [{"area": 7, "start": 12, "dataType": "BYTE", "value": 1}]})"));
  ASSERT_FALSE(odd.ok());
  EXPECT_NE(odd.error().Message().find("类型错误:AI/AQ按字写入,字节数必须为偶数"), std::string::npos)
      << odd.error().Message();
  EXPECT_EQ(aq(12, 2), (std::vector<uint8_t>{0xAA, 0xBB}));
  // One for the tag and one for the DINT; the odd byte was refused before it was sent.
  EXPECT_EQ(plc_.GetStats().write, 2u);
}

// The start is the number of the counter or timer, not a byte address. A value narrower than the
// counter or timer is widened, so that no old high bytes remain.
TEST_F(WriteTest, CountersAndTimersAreWrittenByNumberWithTheirWholeValue) {
  // Filled with ones, so a write of just the low byte would show: 42 must come out as 42, not as
  // 0xFF2A.
  ASSERT_FALSE(plc_.WriteCounter(3, plcsim::Counter{0xFFFF, true}));
  ASSERT_FALSE(plc_.WriteTimer(3, plcsim::Timer{0xFFFFFFFF, false}));
  auto run = driver_->Run(core::Context(), app_, command("d1", R"({"ops": [
      {"area": 30, "start": 3, "dataType": "INT", "value": 42},
      {"area": 31, "start": 3, "dataType": "DINT", "value": 100000},
      {"area": 31, "start": 4, "dataType": "BYTE", "value": 7}]})"));
  ASSERT_TRUE(run.ok()) << run.error().Message();
  EXPECT_EQ(plc_.ReadCounter(3).value().value, 42);
  EXPECT_EQ(plc_.ReadTimer(3).value().value, 100000u);
  // A one-byte value for a timer: the 7 fills the whole 32-bit value.
  EXPECT_EQ(plc_.ReadTimer(4).value().value, 7u);
  auto tag = driver_->WriteTag(core::Context(), app_,
                               command("d1", R"({"area": 30, "start": 9, "dataType": "UINT", "params": 300})"));
  ASSERT_TRUE(tag.ok()) << tag.error().Message();
  // 300 is 0x012C and needs both bytes, so this also checks their order.
  EXPECT_EQ(plc_.ReadCounter(9).value().value, 300);
  // Wider than a counter's value: refused before anything is written.
  auto wide = driver_->Run(core::Context(), app_,
                           command("d1", R"({"ops": [{"area": 30, "start": 3, "dataType": "DINT", "value": 1}]})"));
  ASSERT_FALSE(wide.ok());
  EXPECT_NE(wide.error().Message().find("计数器数据点字长度只能为1或2"), std::string::npos) << wide.error().Message();
  // Counter 3 still holds what the first request wrote.
  EXPECT_EQ(plc_.ReadCounter(3).value().value, 42);
  // The three ops of the first Run went out as one request, and the tag as another.
  EXPECT_EQ(plc_.GetStats().write, 2u);
}

// Amounts and addresses no request can carry are refused before anything is
// sized.
TEST_F(WriteTest, OpsBeyondWhatARequestCarriesAreRefused) {
  struct Case {
    const char* op;
    const char* reason;
  };
  // The limits follow from a 24-bit address. Byte addresses are multiplied by eight, so the last
  // one is 2097151, which is 2^21 - 1; counters are addressed by number and reach 2^24 - 1. The
  // start 2305843009213693952 is 2^61: times eight it would wrap to 0 in 64 bits and hit the wrong
  // place, so it is checked before the multiplication.
  const Case cases[] = {
      {R"("area": 132, "start": 0, "dataType": "BOOL", "amount": 1099511627776)",
       "字节长度1099511627776超出范围0-65535"},
      {R"("area": 132, "start": 0, "dataType": "BYTE", "amount": -2)", "字节长度-2超出范围0-65535"},
      {R"("area": 132, "start": -1, "dataType": "BYTE")", "起始地址-1超出范围0-2097151"},
      {R"("area": 132, "start": 2305843009213693952, "dataType": "INT")",
       "起始地址2305843009213693952超出范围0-2097151"},
      {R"("area": 30, "start": 16777216, "dataType": "WORD")", "起始地址16777216超出范围0-16777215"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // Each op takes its value from a valid parameter, so the address or the length is the only
    // thing left to refuse. The doubled braces are literal ones for fmt.
    const std::string body = fmt::format(R"({{"params": {{"p": 1}}, "ops": [{{"param": "p", {}}}]}})", c.op);
    auto res = driver_->Run(core::Context(), app_, command("d1", body));
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().Message().rfind("写入数据: 设备=d1,Op({", 0), 0u) << res.error().Message();
    // The message begins with the device and ends with the reason; the printed op in between is
    // not compared.
    const std::string tail = std::string("地址错误:") + c.reason;
    EXPECT_EQ(res.error().Message().substr(res.error().Message().size() - tail.size()), tail) << res.error().Message();
  }
  // The bit address of a write tag is bounded the same way.
  auto tag = driver_->WriteTag(
      core::Context(), app_,
      command("d1", R"({"area": 132, "start": 4611686018427387904, "dataType": "BOOL", "params": 1})"));
  ASSERT_FALSE(tag.ok());
  EXPECT_NE(tag.error().Message().find("起始地址4611686018427387904超出范围"), std::string::npos);
  EXPECT_EQ(plc_.GetStats().write, 0u);
}

// A parameter nested as deep as a body may be is decoded, logged and refused
// as a value; one level deeper the body is refused before anything is built.
TEST_F(WriteTest, DeeplyNestedParametersAreHandledOrRefused) {
  // Wraps the number 1 in the given count of lists: a depth of 2 gives [[1]].
  auto body = [](int depth) {
    std::string v = std::string(depth, '[') + "1" + std::string(depth, ']');
    return R"({"params": {"p": )" + v + R"(}, "ops": [{"area": 132, "start": 70, "dataType": "INT", "param": "p"}]})";
  };
  // 510 lists plus the two enclosing objects make 512 levels, the deepest accepted; 511 makes 513.
  auto deepest = driver_->Run(core::Context(), app_, command("d1", body(510)));  // the body and params add two
  ASSERT_FALSE(deepest.ok());
  // The body decodes, and then the list is refused as an INT. The output is cut to 200 characters
  // because the message may repeat the nested value.
  EXPECT_NE(deepest.error().Message().find("类型错误"), std::string::npos) << deepest.error().Message().substr(0, 200);
  auto deeper = driver_->Run(core::Context(), app_, command("d1", body(511)));
  ASSERT_FALSE(deeper.ok());
  // The decoder's own message comes back unchanged, with no device or op added, since no op was
  // reached.
  EXPECT_EQ(deeper.error().Message(), "json: exceeded max depth");
  EXPECT_EQ(plc_.GetStats().write, 0u);
}

// A device without a connection gives an error and not a silent success, with the same message
// from Run and WriteTag.
TEST_F(WriteTest, AnUnknownDeviceWritesNothingAndSaysSo) {
  auto res = driver_->Run(core::Context(), app_,
                          command("nope", R"({"ops": [{"area": 132, "start": 0, "dataType": "INT", "value": 1}]})"));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), "写入数据: 设备=nope,无可用的plc连接,未写入");
  auto tag = driver_->WriteTag(core::Context(), app_,
                               command("nope", R"({"area": 132, "start": 0, "dataType": "INT", "params": 1})"));
  ASSERT_FALSE(tag.ok());
  EXPECT_EQ(tag.error().Message(), "写入数据: 设备=nope,无可用的plc连接,未写入");
  EXPECT_TRUE(sink_->Contains("写入数据: 从map中获取链接失败="));
  EXPECT_EQ(plc_.GetStats().write, 0u);
}

// The target is the device of the named table, with what it inherits from
// that table: here the same device id in a second table inherits an address
// nothing listens on.
TEST_F(WriteTest, TheTargetIsTheDeviceOfTheNamedTable) {
  const std::string doc = fmt::format(
      R"({{"tables": [)"
      R"({{"id": "ta", "device": {{"settings": {{"ip": "127.0.0.1", "localTsap": "0111", "remoteTsap": "0201", "interval": 600}}}},)"
      R"( "devices": [{{"id": "d", "device": {{"settings": {{"port": {0}}}}}}}]}},)"
      R"({{"id": "tb", "device": {{"settings": {{"ip": "127.0.0.2", "localTsap": "0112", "remoteTsap": "0201", "interval": 600}}}},)"
      R"( "devices": [{{"id": "d", "device": {{"settings": {{"port": {0}}}}}}}]}}]}})",
      plc_.port());
  // Starts the driver a second time, with two tables in place of the devices from SetUp.
  ASSERT_FALSE(start(doc));
  const std::string body = R"({"area": 132, "start": 60, "dataType": "BYTE", "params": 9})";
  // Zeroed first, so the 9 read below must come from this write.
  ASSERT_FALSE(plc_.WriteBytes(kV, kVdb, 60, std::vector<uint8_t>{0}));
  auto inA =
      driver_->WriteTag(core::Context(), app_, entity::Command{"ta", "d", "sn", core::Bytes(body.begin(), body.end())});
  ASSERT_TRUE(inA.ok()) << inA.error().Message();
  EXPECT_EQ(vBytes(60, 1), std::vector<uint8_t>{9});
  auto inB =
      driver_->WriteTag(core::Context(), app_, entity::Command{"tb", "d", "sn", core::Bytes(body.begin(), body.end())});
  ASSERT_FALSE(inB.ok());
  // The device "d" of table "ta" has a working connection, and the write must not fall back to it.
  EXPECT_EQ(inB.error().Message(), "写入数据: 设备=d,无可用的plc连接,未写入");
  // The device ID exists, but not under this table, so this has to fail too.
  auto noTable =
      driver_->WriteTag(core::Context(), app_, entity::Command{"tc", "d", "sn", core::Bytes(body.begin(), body.end())});
  EXPECT_FALSE(noTable.ok());
  // Only the write to table "ta" reached the PLC.
  EXPECT_EQ(plc_.GetStats().write, 1u);
}

// The unknown device stands between two good ones, so stopping at the first failure would leave d3
// unwritten. The error at the end names just the devices that failed.
TEST_F(WriteTest, BatchRunGoesOnPastAFailedDeviceAndReportsIt) {
  entity::BatchCommand batch{"tb", {"d1", "nope", "d3"}, "sn", {}};
  const std::string body = R"({"ops": [{"area": 132, "start": 50, "dataType": "BYTE", "value": 7}]})";
  batch.Command.assign(body.begin(), body.end());
  ASSERT_FALSE(plc_.WriteBytes(kV, kVdb, 50, std::vector<uint8_t>{0}));
  auto res = driver_->BatchRun(core::Context(), app_, batch);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), "写入数据: 表=tb,设备[nope]执行失败");
  EXPECT_EQ(vBytes(50, 1), std::vector<uint8_t>{7});
  // d1 and d3 write the same byte of one simulator, so its value cannot tell whether both did; the
  // count of two can.
  EXPECT_EQ(plc_.GetStats().write, 2u);
  EXPECT_TRUE(sink_->Contains("发送指令错误,表=tb,设备=nope"));
}

// Malformed JSON is refused by both WriteTag and Run. The other operations give fixed answers, and
// Stop reports no error.
TEST_F(WriteTest, BadBodiesAndTheOperationsWithoutWork) {
  auto bad = driver_->WriteTag(core::Context(), app_, command("d1", "{"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "写入数据点: 解析传入的命令错误");
  EXPECT_FALSE(driver_->Run(core::Context(), app_, command("d1", "[")).ok());
  EXPECT_EQ(driver_->Schema(core::Context(), app_).value(), "");
  EXPECT_EQ(driver_->Debug(core::Context(), app_, {}).value(), core::Value("implement me"));
  EXPECT_EQ(driver_->HttpProxy(core::Context(), app_, "t", {}, {}).value(), core::Value(""));
  EXPECT_FALSE(driver_->Stop(core::Context(), app_));
}

}  // namespace
}  // namespace plc_driver::testing
