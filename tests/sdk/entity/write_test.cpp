/*
 * Compares the JSON text of the outgoing records byte for byte, so member order, null handling,
 * number form and escaping are all part of the contract. Most tests build a record, pass it
 * through one marshalling helper and compare with a literal. Absent members are generally written
 * as null; the driver instruction instead leaves them out. Times depend on the process time zone,
 * so the warning tests run in a fixture that changes TZ and puts it back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "sdk/entity/json.h"

namespace entity {
namespace {

// Records a failed write without stopping the test, then returns an empty string, so the result is
// not dereferenced when it holds an error.
template <typename T>
std::string json(const T& v) {
  auto r = Marshal(v);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : "";
}

// Sets everything but the range's MinValue and the condition's two limits, so one tag shows both
// written numbers and nulls.
Tag fullTag() {
  Tag t;
  t.ID = "t1";
  t.Name = "温度";
  t.TagValue = entity::TagValue{0.0, 100.0, 0.0, 27648.0};
  t.Fixed = 2;
  t.Mod = 0.5;
  entity::Range r;
  r.Method = "valid";
  r.MaxValue = 80;
  // Positional order is mode, condition, minimum, maximum, value, default flag and invalid type;
  // the 5.0 is therefore the value, not a limit.
  r.Conditions.push_back({"delta", "greater", std::nullopt, std::nullopt, 5.0, true, "jump"});
  r.Active = "fixed";
  // Large enough to be written with an exponent: the expected text is 1e+21, not 22 digits.
  r.FixedValue = 1e21;
  r.InvalidAction = "save";
  t.Range = r;
  return t;
}

TEST(EntityJson, DriverInstructLeavesOutEmptyMembers) {
  struct Case {
    DriverInstruct in;
    const char* want;
  };
  const Case cases[] = {
      {{"", "done", {}}, R"({"status":"done"})"},
      {{}, "{}"},
      {{"c1", "", core::Value(int16_t{7})}, R"({"id":"c1","runResult":7})"},
      {{"c1", "fail", core::Value(core::Map{{"b", 1.5}, {"a", "x<"}})},
       R"({"id":"c1","status":"fail","runResult":{"a":"x\u003c","b":1.5}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json(c.in), c.want);
}

TEST(EntityJson, TagMembersInOrderAbsentAsNull) {
  EXPECT_EQ(json(Tag{"t", "n", std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
            R"({"id":"t","name":"n","tagValue":null,"fixed":null,"mod":null,"range":null})");
  // Whole doubles carry no fraction: 100.0 is written as 100 and 27648.0 as 27648.
  EXPECT_EQ(json(fullTag()),
            R"({"id":"t1","name":"温度","tagValue":{"minValue":0,"maxValue":100,"minRaw":0,"maxRaw":27648},)"
            R"("fixed":2,"mod":0.5,"range":{"method":"valid","minValue":null,"maxValue":80,)"
            R"("conditions":[{"mode":"delta","condition":"greater","minValue":null,"maxValue":null,"value":5,)"
            R"("defaultCondition":true,"invalidType":"jump"}],"active":"fixed","fixedValue":1e+21,)"
            R"("invalidAction":"save"}})");
}

TEST(EntityJson, PointKeepsMemberOrderAndValueKinds) {
  Point p;
  p.Table = "tb";
  p.ID = "dev";
  p.CID = "c";
  p.Fields.push_back({Tag{"a", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, core::Value(int16_t{-3})});
  p.UnixTime = 1700000000000;
  // Given as z, a but written as a, z, because std::map iterates in key order.
  p.FieldTypes = std::map<std::string, std::string>{{"z", "int"}, {"a", "float"}};
  EXPECT_EQ(json(p), R"({"table":"tb","id":"dev","cid":"c","fields":[{"tag":{"id":"a","name":"","tagValue":null,)"
                     R"("fixed":null,"mod":null,"range":null},"value":-3}],"time":1700000000000,)"
                     R"("fieldTypes":{"a":"float","z":"int"}})");
  // An empty Fields list is written as null, not as [].
  EXPECT_EQ(json(Point{}), R"({"table":"","id":"","cid":"","fields":null,"time":0,"fieldTypes":null})");
}

TEST(EntityJson, PlatformRecords) {
  EXPECT_EQ(json(GrpcResult{200, "", {}}), R"({"code":200,"error":"","result":null})");
  // A string result stays a string even if it holds JSON: its quotes are escaped and the object is
  // not embedded.
  EXPECT_EQ(json(GrpcResult{200, "", core::Value(R"({"a":1})")}), R"({"code":200,"error":"","result":"{\"a\":1}"})");
  EXPECT_EQ(json(GrpcResult{400, "坏 & <错>", {}}), R"({"code":400,"error":"坏 \u0026 \u003c错\u003e","result":null})");
  EXPECT_EQ(json(Event{"t", "d", "e", 5, core::Value(core::List{true, nullptr})}),
            R"({"table":"t","id":"d","eventId":"e","time":5,"data":[true,null]})");
  EXPECT_EQ(json(Log{"sn", "ok", 7, "desc"}), R"({"serialNo":"sn","status":"ok","time":7,"desc":"desc"})");
  // A present but empty map gives {}, while the absent one below gives null.
  EXPECT_EQ(json(TableData{"t", "r", core::Map{}}), R"({"table":"t","id":"r","data":{}})");
  EXPECT_EQ(json(TableData{"", "r", std::nullopt}), R"({"table":"","id":"r","data":null})");
  // Command bytes are written as base64: the two bytes of {} become e30=, and no bytes become an
  // empty string.
  EXPECT_EQ(json(Command{"t", "d", "s", {'{', '}'}}), R"({"table":"t","id":"d","serialNo":"s","command":"e30="})");
  EXPECT_EQ(json(BatchCommand{"t", {"d1", "d2"}, "s", {}}),
            R"({"table":"t","ids":["d1","d2"],"serialNo":"s","command":""})");
}

// JSON has no form for NaN or infinity, so the write must report an error, also when the value
// sits inside a warning field.
TEST(EntityJson, UnwritableValueFails) {
  EXPECT_FALSE(Marshal(GrpcResult{200, "", core::Value(std::numeric_limits<double>::quiet_NaN())}).ok());
  EXPECT_FALSE(Marshal(WarnTag{Tag{}, core::Value(std::numeric_limits<double>::infinity())}).ok());
}

class LocalZone : public ::testing::Test {
 protected:
  void use(const char* tz) {
    // setenv changes only the environment; tzset makes the C library take up the new zone.
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // Initialised when the fixture is constructed, before a test calls use(). It copies the text
  // because a later setenv may invalidate the pointer from getenv; an empty optional means TZ was
  // unset and must be unset again.
  std::optional<std::string> saved_ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

TEST_F(LocalZone, WarningMessagesWithTimeInLocalZone) {
  const TimePoint t = std::chrono::system_clock::from_time_t(1797249600);  // 2026-12-14T12:00:00Z
  use("UTC0");
  EXPECT_EQ(FormatRFC3339(t), "2026-12-14T12:00:00Z");
  // POSIX zone strings count hours west of UTC, so CST-8 lies eight hours east: 12:00Z becomes
  // 20:00+08:00. The added 999 ms are dropped, not rounded up to the next second.
  use("CST-8");
  EXPECT_EQ(FormatRFC3339(t + std::chrono::milliseconds(999)), "2026-12-14T20:00:00+08:00");
  // The positive sign means west, so 12:00Z less 3:30 is 08:30, and the half hour must show in the
  // offset too.
  use("NST+3:30");
  EXPECT_EQ(FormatRFC3339(t), "2026-12-14T08:30:00-03:30");

  use("CST-8");
  WarnSend w;
  w.ID = "w1";
  w.Table = {"tb"};
  w.TableData = {"", "dev", std::nullopt};
  w.Level = "high";
  w.Ruleid = "r";
  // A warning field writes the tag's members and the value side by side in one object, unlike a
  // point's field, which nests the tag under its own name.
  w.Fields.push_back({Tag{"a", "n", std::nullopt, 1, std::nullopt, std::nullopt}, core::Value(3.5)});
  w.Processed = "no";
  w.Time = t;
  w.Alert = true;
  w.Status = "open";
  w.Desc = "d";
  EXPECT_EQ(json(w), R"({"id":"w1","table":{"id":"tb"},"tableData":{"table":"","id":"dev","data":null},"level":"high",)"
                     R"("ruleid":"r","fields":[{"id":"a","name":"n","tagValue":null,"fixed":1,"mod":null,"range":null,)"
                     R"("value":3.5}],"type":null,"processed":"no","time":"2026-12-14T20:00:00+08:00","alert":true,)"
                     R"("status":"open","handle":false,"desc":"d"})");
  // While unset, the type was written as null above; once set it becomes an array even for one
  // entry.
  w.WarningType = std::vector<std::string>{"x"};
  EXPECT_NE(json(w).find(R"("type":["x"])"), std::string::npos);

  WarnRecoverySend r{{"w1", "w2"}, {t, {}}};
  EXPECT_EQ(json(r), R"({"id":["w1","w2"],"data":{"recoveryTime":"2026-12-14T20:00:00+08:00","recoveryFields":null}})");
}

}  // namespace
}  // namespace entity
