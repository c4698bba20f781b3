/*
 * Checks how the settings, tags and commands of an instance, its tables and their devices are
 * merged into a flat list of devices. Most tests send a JSON document through DecodeSiemensConfigs
 * and Models2Devices, then compare the result and the log lines, because a dropped device or tag
 * is reported only in the log. The logger is global, so the fixture points it at a stream of its
 * own and puts another sink back afterwards. The last two tests call the merge helpers directly.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>
#include <sstream>

#include "models/decode.h"
#include "plc_driver/device.h"
#include "sdk/logger/logger.h"
#include "sdk/logger/sink.h"

namespace plc_driver {
namespace {

// Captures the log lines of one test as parsed JSON objects.
class MergeTest : public ::testing::Test {
 protected:
  // The sink writes into out_, and JSON output lets the tests compare the message without the
  // other members of a line.
  void SetUp() override {
    logger::Config cfg;
    cfg.Format = "json";
    cfg.Level = 5;
    logger::InitLoggerWithSink(cfg, std::make_shared<logger::OstreamSink>(out_));
  }
  // The sink on out_ has to be replaced before the fixture and its stream are destroyed, as the
  // logger outlives both.
  void TearDown() override {
    logger::Config cfg;
    logger::InitLoggerWithSink(cfg, std::make_shared<logger::FileSink>(stderr));
  }
  // Parses everything logged so far on each call. A line that is not JSON throws and so fails the
  // test.
  std::vector<nlohmann::json> lines() {
    std::vector<nlohmann::json> out;
    std::istringstream in(out_.str());
    for (std::string l; std::getline(in, l);) {
      if (!l.empty()) out.push_back(nlohmann::json::parse(l));
    }
    return out;
  }
  // Counts exact matches of the whole message, so a change in the wording of a log line breaks the
  // tests that look for it.
  int count(const std::string& msg) {
    int n = 0;
    for (const auto& l : lines()) n += l["msg"] == msg;
    return n;
  }
  // Returns an empty list when the merge fails, so callers check the size before they index.
  std::vector<models::Device> merge(const std::string& doc) {
    auto cfg = models::DecodeSiemensConfigs(doc);
    EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
    auto devices = Models2Devices(core::Context::Background(), *cfg);
    EXPECT_TRUE(devices.ok()) << devices.error().Message();
    return devices.ok() ? *devices : std::vector<models::Device>{};
  }
  std::ostringstream out_;
};

// The pointer leads into the device's tag list and is good only while that device lives unchanged.
// It is null when no tag has the id.
const models::Tag* findTag(const models::Device& d, const std::string& id) {
  for (const auto& t : d.DeviceConfig.Tags)
    if (t.ID == id) return &t;
  return nullptr;
}

// Having no tables is an error of the configuration, while tables without devices are valid and
// simply add nothing.
TEST_F(MergeTest, NoTablesIsAnErrorButEmptyTablesGiveAnEmptyList) {
  auto none = Models2Devices(core::Context::Background(), *models::DecodeSiemensConfigs(R"({"tables": []})"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "驱动配置中的设备表数量为0");
  EXPECT_TRUE(merge(R"({"tables": [{"id": "a", "devices": []}, {"id": "b"}]})").empty());
}

// d1 sets nothing: its address and local TSAP come from the table, its remote TSAP and interval
// from the instance by way of the table. d2 sets all four and must keep them, without a log line
// for the address or the interval.
TEST_F(MergeTest, InheritsFromTheTableAndAnnouncesEachInheritance) {
  auto devices = merge(R"({"device": {"settings": {"remoteTsap": "0201", "interval": 2.5}},
    "tables": [{"id": "tb", "device": {"settings": {"ip": "10.0.0.9", "localTsap": "0101", "port": 1102}},
      "devices": [{"id": "d1", "table": "x", "device": {"settings": {}}},
                  {"id": "d2", "device": {"settings": {"ip": "10.0.0.2", "localTsap": "0102",
                    "remoteTsap": "0202", "interval": 0.2}}}]}]})");
  ASSERT_EQ(devices.size(), 2u);
  const auto& d1 = devices[0].DeviceConfig.Settings;
  // The "x" configured on the device is overwritten with the id of the table that holds it.
  EXPECT_EQ(devices[0].Table, "tb");
  EXPECT_EQ(d1.Model, "tb");
  EXPECT_EQ(d1.Ip, "10.0.0.9");
  EXPECT_EQ(d1.Port, 102);  // ports are not inherited
  EXPECT_EQ(d1.LocalTsapInt, 0x0101);
  EXPECT_EQ(d1.RemoteTsapInt, 0x0201);
  EXPECT_DOUBLE_EQ(d1.Interval, 2.5);
  // The times follow from the interval: 20 * 2.5 = 50, and 5 * 2.5 = 12.5 is cut to 12.
  EXPECT_EQ(d1.IdleTimeout, 50);
  EXPECT_EQ(d1.Timeout, 12);
  const auto& d2 = devices[1].DeviceConfig.Settings;
  EXPECT_EQ(d2.Ip, "10.0.0.2");
  // With an interval of 0.2 the same products would be only 4 and 1, so 60 and 5 are used instead.
  EXPECT_EQ(d2.IdleTimeout, 60);
  EXPECT_EQ(d2.Timeout, 5);
  EXPECT_EQ(count("合并配置: 设备=d1配置从设备表继承ip"), 1);
  EXPECT_EQ(count("合并配置: 设备=d2配置从设备表继承ip"), 0);
  EXPECT_EQ(count("合并配置: 设备=d1配置从设备表继承读取间隔"), 1);
  EXPECT_EQ(count("合并配置: 设备=d2配置从设备表继承读取间隔"), 0);
}

// The default interval of 5 seconds gives 20 * 5 = 100 and 5 * 5 = 25.
TEST_F(MergeTest, DefaultsWhenNoLevelSetsTheTimes) {
  auto devices = merge(R"({"tables": [{"id": "tb", "devices": [{"id": "d", "device": {"settings":
      {"localTsap": "0101", "remoteTsap": "0201"}}}]}]})");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_DOUBLE_EQ(devices[0].DeviceConfig.Settings.Interval, 5);
  EXPECT_EQ(devices[0].DeviceConfig.Settings.IdleTimeout, 100);
  EXPECT_EQ(devices[0].DeviceConfig.Settings.Timeout, 25);
}

TEST_F(MergeTest, BadTsapsDropTheDeviceWithTheirLine) {
  struct Case {
    std::string local, remote, line;
  };
  // TSAPs are hexadecimal without a prefix, so "0x0101" is refused, as are an empty text and
  // letters beyond f. 80000000 is one more than the largest signed 32-bit value.
  const Case cases[] = {
      {"0x0101", "0201", "合并配置: 设备:d本地传输服务访问点:0x0101,转十进制错误错误"},
      {"", "0201", "合并配置: 设备:d本地传输服务访问点:,转十进制错误错误"},
      {"80000000", "0201", "合并配置: 设备:d本地传输服务访问点:80000000,转十进制错误错误"},
      {"0101", "zz", "合并配置: 设备:d远程传输服务访问点错误"},
  };
  for (const auto& c : cases) {
    // Clears the lines of the previous case, so the count below belongs to this one alone.
    out_.str("");
    auto devices = merge(R"({"tables": [{"id": "tb", "devices": [{"id": "d", "device": {"settings": {"localTsap": ")" +
                         c.local + R"(", "remoteTsap": ")" + c.remote + R"("}}}]}]})");
    EXPECT_TRUE(devices.empty()) << c.local << "/" << c.remote;
    ASSERT_EQ(count(c.line), 1) << out_.str();
    for (const auto& l : lines()) {
      if (l["msg"] == c.line) {
        EXPECT_TRUE(l.contains("detail")) << l.dump();
      }
    }
  }
  // The largest magnitudes that are accepted, with a sign and with digits in either case.
  auto ok = merge(R"({"tables": [{"id": "tb", "devices": [{"id": "d", "device": {"settings":
      {"localTsap": "-7fffffff", "remoteTsap": "7FFFFFFF"}}}]}]})");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].DeviceConfig.Settings.LocalTsapInt, -0x7fffffff);
  EXPECT_EQ(ok[0].DeviceConfig.Settings.RemoteTsapInt, 0x7fffffff);
}

TEST_F(MergeTest, AddressingAndDefaultByteCounts) {
  // The tag "v" configures DB 7 and word length 9, yet both are replaced: the area alone decides
  // them. Areas 132 and 131 are read as bytes, area 6 as words, and only 132 has a DB number other
  // than 0.
  auto devices = merge(R"({"tables": [{"id": "tb", "devices": [{"id": "d", "device": {
    "settings": {"localTsap": "0101", "remoteTsap": "0201"},
    "tags": [{"id": "v", "area": 132, "dBNumber": 7, "wordLen": 9, "dataType": "REAL"},
             {"id": "c", "area": 6, "dataType": "WORD"},
             {"id": "m", "area": 131, "dataType": "FOO"},
             {"id": "s", "area": 132, "dataType": "STRING"},
             {"id": "sa", "area": 132, "dataType": "STRING", "amount": 12}],
    "commands": [{"id": "c1", "ops": [{"area": 132, "dBNumber": 3, "dataType": "INT"}, {"area": 7}]}]}}]}]})");
  ASSERT_EQ(devices.size(), 1u);
  const auto& d = devices[0];
  struct Want {
    std::string id;
    int64_t db, wordLen, amount;
  };
  // Without an amount the data type supplies it: 4 for REAL, 2 for WORD and 1 for the unknown FOO.
  // STRING has no fixed size and stays at 0 unless configured.
  for (const auto& w :
       {Want{"v", 1, 2, 4}, Want{"c", 0, 4, 2}, Want{"m", 0, 2, 1}, Want{"s", 1, 2, 0}, Want{"sa", 1, 2, 12}}) {
    const auto* t = findTag(d, w.id);
    ASSERT_NE(t, nullptr) << w.id;
    EXPECT_EQ(t->DBNumber, w.db) << w.id;
    EXPECT_EQ(t->WordLen, w.wordLen) << w.id;
    EXPECT_EQ(t->Amount, w.amount) << w.id;
  }
  const auto& ops = d.DeviceConfig.Commands.at(0).Ops;
  EXPECT_EQ(ops[0].DBNumber, 1);
  EXPECT_EQ(ops[0].Amount, 0);  // op amounts stay as configured
  EXPECT_EQ(ops[1].WordLen, 4);
  // Only "s" causes this line; "sa" brings its own amount of 12.
  EXPECT_EQ(count("合并配置: 表=tb,设备=d,STRING,WSTRING,TIME必须配置字长度"), 1);
}

TEST_F(MergeTest, CounterAndTimerTagsWiderThanTheirValueAreRefused) {
  // A counter value has 2 bytes, a timer value 4: a tag asking for more
  // would be published as zeros for ever.
  auto devices = merge(R"({"tables": [{"id": "tb", "devices": [{"id": "d", "device": {
    "settings": {"localTsap": "0101", "remoteTsap": "0201"},
    "tags": [{"id": "c1", "area": 30, "dataType": "BYTE"},
             {"id": "c2", "area": 30, "dataType": "INT"},
             {"id": "c3", "area": 30, "dataType": "INT", "amount": 3},
             {"id": "c4", "area": 30, "dataType": "DINT"},
             {"id": "t2", "area": 31, "dataType": "INT"},
             {"id": "t3", "area": 31, "dataType": "INT", "amount": 3},
             {"id": "t4", "area": 31, "dataType": "TIME", "amount": 4},
             {"id": "t8", "area": 31, "dataType": "LINT"},
             {"id": "v8", "area": 132, "dataType": "LINT"}]}}]}]})");
  ASSERT_EQ(devices.size(), 1u);
  for (const char* kept : {"c1", "c2", "t2", "t4", "v8"}) EXPECT_NE(findTag(devices[0], kept), nullptr) << kept;
  for (const char* refused : {"c3", "c4", "t3", "t8"}) EXPECT_EQ(findTag(devices[0], refused), nullptr) << refused;
  EXPECT_EQ(devices[0].DeviceConfig.Tags.size(), 5u);
  for (const char* id : {"c3", "c4"}) {
    EXPECT_EQ(count(std::string("合并配置: 表=tb,设备=d,Tag(") + id + ")计数器数据点字长度只能为1或2"), 1) << id;
  }
  for (const char* id : {"t3", "t8"}) {
    EXPECT_EQ(count(std::string("合并配置: 表=tb,设备=d,Tag(") + id + ")定时器数据点字长度只能为1,2或4"), 1) << id;
  }
}

// Buffers are sized from the amount on every poll, and the bit address goes
// on the wire in 24 bits: tags beyond either are left out with their line.
TEST_F(MergeTest, TagsNoRequestCanCarryAreLeftOut) {
  // Byte 2097151 ends at bit 2097151 * 8 + 7 = 16777215, the last value that 24 bits hold; one
  // byte further needs a 25th. Counters and timers are addressed by number, so their own limit is
  // 16777215. The start of "wrap" is 2 to the power of 61: times 8 it would wrap to 0 in 64 bits,
  // so it has to be refused before the multiplication.
  auto devices = merge(R"({"tables": [{"id": "tb", "devices": [{"id": "d", "device": {
    "settings": {"localTsap": "0101", "remoteTsap": "0201"},
    "tags": [{"id": "ok", "area": 132, "start": 2097151, "dataType": "STRING", "amount": 65535},
             {"id": "ctr", "area": 30, "start": 16777215, "dataType": "WORD"},
             {"id": "huge", "area": 132, "dataType": "STRING", "amount": 1099511627776},
             {"id": "neg", "area": 132, "dataType": "BYTE", "amount": -1},
             {"id": "far", "area": 132, "start": 2097152, "dataType": "BYTE"},
             {"id": "wrap", "area": 132, "start": 2305843009213693952, "dataType": "BYTE"},
             {"id": "back", "area": 131, "start": -8, "dataType": "BYTE"},
             {"id": "ctrfar", "area": 31, "start": 16777216, "dataType": "WORD"}]}}]}]})");
  ASSERT_EQ(devices.size(), 1u);
  std::vector<std::string> kept;
  for (const auto& t : devices[0].DeviceConfig.Tags) kept.push_back(t.ID);
  // Sorted because this test is about which tags remain, not about their order.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"ctr", "ok"}));
  for (const char* id : {"huge", "neg", "far", "wrap", "back", "ctrfar"}) {
    EXPECT_EQ(count(std::string("合并配置: 表=tb,设备=d,数据点=") + id + "地址错误"), 1) << id;
  }
}

TEST_F(MergeTest, TagsInheritOptionalPartsAndCommandsComeFromTheTableOnly) {
  // Both levels define t1: the device's INT wins over the table's REAL, while the missing
  // precision and range are filled in from the table.
  auto devices = merge(R"({
    "device": {"commands": [{"id": "instance-cmd"}], "tags": [{"id": "i1", "area": 132, "dataType": "INT"}]},
    "tables": [{"id": "tb", "device": {
        "settings": {"localTsap": "0101", "remoteTsap": "0201"},
        "commands": [{"id": "table-cmd"}],
        "tags": [{"id": "t1", "area": 132, "fixed": 2, "range": {"method": "valid", "minValue": 1}, "dataType": "REAL"},
                 {"id": "t2", "area": 132, "dataType": "BYTE"}]},
      "devices": [{"id": "d1", "device": {"tags": [{"id": "t1", "area": 132, "dataType": "INT"},
                                                   {"id": "own", "area": 132, "dataType": "BOOL"}]}},
                  {"id": "d2", "device": {"commands": [{"id": "own-cmd"}]}}]}]})");
  ASSERT_EQ(devices.size(), 2u);
  const auto* t1 = findTag(devices[0], "t1");
  ASSERT_NE(t1, nullptr);
  EXPECT_EQ(t1->DataType, "INT");
  EXPECT_EQ(t1->Fixed, 2);
  ASSERT_TRUE(t1->Range.has_value());
  EXPECT_EQ(t1->Range->MinValue, 1.0);
  EXPECT_NE(findTag(devices[0], "t2"), nullptr);
  EXPECT_NE(findTag(devices[0], "own"), nullptr);
  EXPECT_NE(findTag(devices[0], "i1"), nullptr);
  // t1 is merged into one tag, next to t2 from the table, i1 from the instance and the device's
  // own tag.
  EXPECT_EQ(devices[0].DeviceConfig.Tags.size(), 4u);
  ASSERT_EQ(devices[0].DeviceConfig.Commands.size(), 1u);
  // The command of the instance reaches neither device: d1 takes the table's list, and d2 keeps
  // its own list in place of it.
  EXPECT_EQ(devices[0].DeviceConfig.Commands[0].Id, "table-cmd");
  EXPECT_EQ(devices[1].DeviceConfig.Commands.at(0).Id, "own-cmd");
}

// Two own tags share the id "x", so only the later REAL one remains, with Mod taken from the
// parent. The last check makes sure the value was filled in on a copy and not in the caller's
// list.
TEST(TagsMergeTest, LaterOwnTagWinsAndInputsStayUnchanged) {
  models::Tag a;
  a.ID = "x";
  a.DataType = "INT";
  models::Tag b = a;
  b.DataType = "REAL";
  models::Tag parent;
  parent.ID = "x";
  parent.Mod = 0.5;
  std::vector<models::Tag> own{a, b}, parents{parent};
  auto merged = tagsMerge(parents, own);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].DataType, "REAL");
  EXPECT_EQ(merged[0].Mod, 0.5);
  EXPECT_FALSE(own[1].Mod.has_value());
}

// An empty string, a port of 0 and a missing JSON member all count as unset and are filled. Nested
// objects are merged member by member: x stays 1 and only y is added.
TEST(MergeSettingsTest, FillsEmptyFieldsAndJsonMembersWithoutOverwriting) {
  models::Settings dst, src;
  dst.Ip = "a";
  src.Ip = "b";
  src.Port = 1102;
  dst.Value = nlohmann::json::parse(R"({"k": "", "keep": 1, "nested": {"x": 1}})");
  src.Value = nlohmann::json::parse(R"({"k": "v", "keep": 2, "new": true, "nested": {"x": 2, "y": 3}})");
  mergeSettings(&dst, src);
  EXPECT_EQ(dst.Ip, "a");
  EXPECT_EQ(dst.Port, 1102);
  EXPECT_EQ(dst.Value, nlohmann::json::parse(R"({"k": "v", "keep": 1, "new": true, "nested": {"x": 1, "y": 3}})"));
}

}  // namespace
}  // namespace plc_driver
