// Polling end to end: the driver binary, configured by the manager simulator,
// reads the PLC simulator and publishes on a real broker.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "e2e_peers.h"
#include "poll_split.h"

namespace e2e {
namespace {

using json = nlohmann::json;

json tag(const std::string& id, const std::string& type, int start, json extra = json::object()) {
  json t{{"id", id}, {"area", 132}, {"dataType", type}, {"start", start}};
  t.update(extra);
  return t;
}

json device(const std::string& id, int port, const std::string& localTsap, json tags) {
  return {{"id", id},
          {"device",
           {{"settings",
             {{"ip", "127.0.0.1"}, {"port", port}, {"localTsap", localTsap}, {"remoteTsap", "0201"}, {"interval", 1}}},
            {"tags", std::move(tags)}}}};
}

json config(const std::string& table, json devices) {
  return {{"id", "inst"}, {"tables", json::array({{{"id", table}, {"devices", std::move(devices)}}})}};
}

// Every type the codec knows, with values that show the number forms.
const char* kMemory = R"(v:
  10: [0xA5]
  11: [200, 255, 0xFE]
  20: "FF 38 FF FF 12 34 04 D2 05 DC 00 00"
  40: "FF FE 79 60 EE 6B 28 00 DE AD BE EF 00 00 27 10 3D CC CC CD"
  60: "FF FF FF FF FF FF FF FB FF FF FF FF FF FF FF FF 00 00 00 01 00 00 00 00"
  84: "61 3C 62 26 63"
  90: "68 65 6C 6C 6F"
  100: [0x02]
  104: "C0 20 00 00 42 1C 00 00"
c:
  3: 42
)";

json allTypesTags() {
  json tags = json::array();
  for (int bit = 0; bit < 8; ++bit) tags.push_back(tag("b" + std::to_string(bit), "BOOL", 10, {{"bitIndex", bit}}));
  const json scaling{{"minRaw", 0}, {"maxRaw", 2000}, {"minValue", 0}, {"maxValue", 100}};
  for (const json& t : {
           tag("byte", "BYTE", 11),
           tag("usint", "USINT", 12),
           tag("sint", "SINT", 13),
           tag("int", "INT", 20),
           tag("uint", "UINT", 22),
           tag("word", "WORD", 24),
           tag("level", "INT", 26, {{"tagValue", scaling}}),
           tag("limited", "INT", 28,
               {{"tagValue", scaling}, {"range", {{"minValue", 0}, {"maxValue", 60}, {"active", "boundary"}}}}),
           tag("flagged", "INT", 30,
               {{"range",
                 {{"method", "invalid"},
                  {"conditions", json::array({{{"mode", "number"},
                                               {"condition", "range"},
                                               {"minValue", 0},
                                               {"maxValue", 0},
                                               {"invalidType", "zero"}}})},
                  {"active", "discard"},
                  {"invalidAction", "save"}}}}),
           tag("dint", "DINT", 40),
           tag("udint", "UDINT", 44),
           tag("dword", "DWORD", 48),
           tag("tm", "TIME", 52, {{"amount", 4}}),
           tag("real", "REAL", 56),
           tag("lint", "LINT", 60),
           tag("ulint", "ULINT", 68),
           tag("lword", "LWORD", 76),
           tag("str", "STRING", 90, {{"amount", 5}}),
           tag("wstr", "WSTRING", 84, {{"amount", 5}}),
           tag("counter", "INT", 3, {{"area", 30}}),
       }) {
    tags.push_back(t);
  }
  return tags;
}

json smallTags() {
  return json::array({tag("x0", "BOOL", 100, {{"bitIndex", 0}}), tag("x1", "BOOL", 100, {{"bitIndex", 1}}),
                      tag("temp", "REAL", 104), tag("hum", "REAL", 108),
                      // Beyond the V memory: the PLC refuses this item only.
                      tag("far", "INT", 60000)});
}

const std::string kAllTypesPoint =
    R"({"id":"da","cid":"","source":"device","fields":{"b0":1,"b1":0,"b2":1,"b3":0,"b4":0,"b5":1,"b6":0,"b7":1,)"
    R"("byte":200,"counter":42,"dint":-100000,"dword":3735928559,"flagged__invalid":0,"flagged__invalid__type":"zero",)"
    R"("int":-200,"level":61.7,"limited":60,"lint":-5,"lword":4294967296,"real":0.1,"sint":-2,"str":"hello",)"
    R"("tm":10000,"udint":4000000000,"uint":65535,"ulint":18446744073709552000,"usint":255,"word":4660,)"
    R"("wstr":"a\u003cb\u0026c"},"time":T,"fieldTypes":null})";
const std::string kSmallPoint =
    R"({"id":"db","cid":"","source":"device","fields":{"hum":39,"temp":-2.5,"x0":0,"x1":1},"time":T,"fieldTypes":null})";

// Item counts per read request of one poll with "s7.group" 2 (three items a
// request): the counter alone, then twenty items of five sizes three to a
// request (bits of V10 with the three byte tags, six words, five double
// words, the two texts, three long words).
const std::vector<int> kAllTypesReads{1, 3, 3, 3, 3, 3, 3, 2};
// The two bits share one item, which goes with the word beyond the memory
// and one real; the other real in a request of its own.
const std::vector<int> kSmallReads{3, 1};

// The message with its time stamp replaced by T; empty when the stamp is not
// a 13-digit millisecond count.
std::string withoutTime(const std::string& payload) {
  static const std::regex stamp(R"(,"time":1\d{12},"fieldTypes":)");
  if (!std::regex_search(payload, stamp)) return "";
  return std::regex_replace(payload, stamp, R"(,"time":T,"fieldTypes":)");
}

class DriverE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(sub.Start());
    ASSERT_TRUE(plc.Start());
    ASSERT_TRUE(plc2.Start());
    const json first = config("t1", json::array({device("da", plc.port(), "0101", allTypesTags()),
                                                 device("db", plc.port(), "0101", smallTags())}));
    const json second =
        config("t2", json::array({device("dc", plc2.port(), "0102", json::array({tag("n", "INT", 20)}))}));
    const json scenario = json::array(
        {{{"op", "waitFile"}, {"path", gate.string()}, {"timeoutMs", 300000}}, {{"op", "start"}, {"config", second}}});
    manager = std::make_unique<ManagerSim>(first.dump(), scenario.dump());
    ASSERT_TRUE(manager->Start()) << manager->Output();
    // The per-tag plan, whose requests the batching checks count.
    driver = std::make_unique<Driver>(manager->port(), broker.port(), "s7:\n  group: 2\n  blockRead: false\n");
    driver->Start();
  }

  void TearDown() override {
    if (HasFailure() && driver) {
      std::cerr << "driver stdout (tail):\n" << tail(driver->Stdout()) << "\nstderr:\n" << driver->Stderr() << "\n";
    }
  }

  static std::string tail(const std::string& s) { return s.size() > 6000 ? s.substr(s.size() - 6000) : s; }

  size_t count(const std::string& topic) const { return sub.On(topic).size(); }
  bool waitCount(const std::string& topic, size_t n) const {
    return WaitUntil([&] { return count(topic) >= n; }, std::chrono::seconds(90));
  }

  testsupport::Mosquitto broker;
  Subscriber sub{broker.port()};
  PlcSim plc{kMemory};
  PlcSim plc2{"v:\n  20: [0, 7]\n"};
  testsupport::TempDir work{"e2e-driver"};
  std::filesystem::path gate = work.path() / "second-config";
  std::unique_ptr<ManagerSim> manager;
  std::unique_ptr<Driver> driver;
};

TEST_F(DriverE2e, PublishesEveryTypeOfBothDevicesOverOneConnectionInBatchedReads) {
  ASSERT_TRUE(waitCount("data/p/t1/da", 3));
  ASSERT_TRUE(waitCount("data/p/t1/db", 3));
  for (const auto& m : sub.On("data/p/t1/da")) EXPECT_EQ(withoutTime(m.payload), kAllTypesPoint) << m.payload;
  for (const auto& m : sub.On("data/p/t1/db")) EXPECT_EQ(withoutTime(m.payload), kSmallPoint) << m.payload;

  // One run log per successful poll, naming the point it published.
  static const std::regex runLog(
      R"(^\{"message":"数据采集: 读取成功:\{Table:t1 ID:(da|db) CID: Fields:\[.*\] UnixTime:0 FieldTypes:map\[\]\}","time":"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}"\}$)");
  for (const char* dev : {"da", "db"}) {
    const std::string topic = std::string("logs/p/info/t1/") + dev;
    ASSERT_TRUE(waitCount(topic, 2)) << topic;
    for (const auto& m : sub.On(topic)) {
      EXPECT_TRUE(std::regex_match(m.payload, runLog)) << m.payload;
      EXPECT_NE(m.payload.find(std::string("ID:") + dev + " "), std::string::npos) << m.payload;
    }
  }
  EXPECT_TRUE(sub.On("logs/p/error/t1/da").empty()) << sub.On("logs/p/error/t1/da").front().payload;
  // The refused tag is left out of the point and reported on its own.
  static const std::regex refused(
      R"(^\{"message":"设备=db,Tag\(far\)读取错误:CPU : Address out of range","time":"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}"\}$)");
  ASSERT_TRUE(waitCount("logs/p/error/t1/db", 2));
  for (const auto& m : sub.On("logs/p/error/t1/db")) EXPECT_TRUE(std::regex_match(m.payload, refused)) << m.payload;

  auto stats = plc.Stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["connects"], 1) << stats->dump();  // both devices share one connection
  EXPECT_EQ((*stats)["open"], 1) << stats->dump();
  EXPECT_EQ((*stats)["other"], 0) << stats->dump();
  const auto items = (*stats)["readItems"].get<std::vector<int>>();
  ASSERT_EQ(items.size(), (*stats)["read"].get<size_t>()) << "the whole history fits the simulator's window";
  auto split = SplitIntoPolls(items, {kAllTypesReads, kSmallReads});
  ASSERT_TRUE(split) << stats->dump();
  EXPECT_GE(split->whole[0], 3) << stats->dump();
  EXPECT_GE(split->whole[1], 3) << stats->dump();
}

// The checker above must reject reads that break the batching rule.
TEST(PollSplitCheck, AcceptsOnlyWholePollsInAnyOrderWithOnePollInProgress) {
  struct Case {
    const char* name;
    std::vector<int> items;
    bool ok;
  };
  const Case cases[] = {
      {"polls in turn, requests reordered", {3, 3, 1, 3, 3, 2, 3, 3, 1, 3, 2, 3, 3, 3, 3, 3, 3, 1}, true},
      {"one poll in progress", {3, 1, 2, 3, 3}, true},
      // Each bit tag an item of its own: twenty-seven items, nine requests.
      {"bits not shared", {1, 3, 3, 3, 3, 3, 3, 3, 3, 3}, false},
      // Four items a request ("s7.group" taken as the limit plus two).
      {"requests too large", {1, 4, 4, 4, 4, 4}, false},
      {"polls interleaved", {3, 3, 3, 1, 3, 3, 1, 3, 2, 3}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitIntoPolls(c.items, {kAllTypesReads, kSmallReads}).has_value(), c.ok) << c.name;
  }
}

TEST_F(DriverE2e, RecoversFromAPlcRestartThenTakesANewConfigurationAndStopsOnSigterm) {
  ASSERT_TRUE(waitCount("data/p/t1/da", 2));

  // The PLC goes away: the poll fails and drops its connection.
  plc.Stop();
  // ...and the next period finds no connection and tries to reconnect.
  for (const char* line : {"设备数据点读失败,删除对应handler.", "缓存handlers无相应的handler"}) {
    EXPECT_TRUE(WaitUntil([&] { return driver->Stdout().find(line) != std::string::npos; }, std::chrono::seconds(90)))
        << line;
  }

  // Back on the same port: the next periods reconnect and publish again.
  ASSERT_TRUE(plc.Start());
  const size_t da = count("data/p/t1/da"), db = count("data/p/t1/db");
  ASSERT_TRUE(waitCount("data/p/t1/da", da + 2));
  ASSERT_TRUE(waitCount("data/p/t1/db", db + 2));
  EXPECT_EQ(withoutTime(sub.On("data/p/t1/da").back().payload), kAllTypesPoint);
  auto back = plc.Stats();
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["open"], 1) << back->dump();

  // A new configuration replaces the old one completely.
  WriteFile(gate, "go");
  ASSERT_TRUE(waitCount("data/p/t2/dc", 1)) << manager->Output();
  EXPECT_EQ(withoutTime(sub.On("data/p/t2/dc").back().payload),
            R"({"id":"dc","cid":"","source":"device","fields":{"n":7},"time":T,"fieldTypes":null})");
  std::optional<json> old;
  ASSERT_TRUE(WaitUntil([&] {
    old = plc.Stats();
    return old && (*old)["open"] == 0;
  })) << (old ? old->dump() : "no stats");
  const size_t daAfter = count("data/p/t1/da"), dbAfter = count("data/p/t1/db");
  const int64_t readsAfter = (*old)["read"];
  // Three more periods of the new device: the old ones stay silent meanwhile.
  const size_t dc = count("data/p/t2/dc");
  ASSERT_TRUE(waitCount("data/p/t2/dc", dc + 3));
  EXPECT_EQ(count("data/p/t1/da"), daAfter);
  EXPECT_EQ(count("data/p/t1/db"), dbAfter);
  auto last = plc.Stats();
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["read"], readsAfter) << last->dump();
  auto fresh = plc2.Stats();
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)["open"], 1) << fresh->dump();
  EXPECT_TRUE(manager->Errors().empty()) << manager->Output();

  driver->Signal(SIGTERM);
  EXPECT_EQ(driver->Wait(), 0);
  EXPECT_NE(driver->Stdout().find("关闭服务: 信号=terminated"), std::string::npos);
}

}  // namespace
}  // namespace e2e
