// The exact bytes of one varied data point and of its "读取成功" run log. The
// platform parses both, so any change of publication or formatting must keep
// them byte for byte (the run log's time aside).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <regex>

#include "../sdk/runtime/publication/fixture.h"
#include "plc_driver/records_format.h"
#include "sdk/convert/plain_value.h"
#include "sdk/entity/json.h"

namespace plc_driver {
namespace {

using core::Value;
using runtime::testing::AppTest;

// Leaves Name empty and TagValue, Fixed, Mod and Range unset. The data point then converts the
// value with no scaling or range check, and the run log prints an empty Name and four nil members
// for the tag.
entity::Field field(std::string id, Value v) {
  entity::Field f;
  f.Tag.ID = std::move(id);
  f.Value = std::move(v);
  return f;
}

// Every value kind, scaling and rounding, each range method with its
// "__invalid" members, duplicate ids, texts that need escapes and fields that
// are skipped.
entity::Point variedPoint() {
  entity::Point p;
  p.Table = "t1";
  p.ID = "d1";
  p.CID = "c<1>";
  p.UnixTime = 1700000000123;
  // Written with "b" first on purpose of order only: a std::map iterates by key, so both expected
  // texts list "a&" before "b".
  p.FieldTypes = std::map<std::string, std::string>{{"b", "float"}, {"a&", "string"}};
  auto& fs = p.Fields;
  fs.push_back(field("i8", Value(int8_t(-128))));
  fs.push_back(field("i16", Value(int16_t(-7))));
  fs.push_back(field("i32", Value(int32_t(2147483647))));
  // -(2^53 + 1), which a double can't hold. The data point publishes numbers as doubles and gives
  // -9007199254740992, while the run log keeps the last digit, -9007199254740993.
  fs.push_back(field("i64", Value(int64_t(-9007199254740993))));
  fs.push_back(field("u8", Value(uint8_t(255))));
  fs.push_back(field("u16", Value(uint16_t(65535))));
  fs.push_back(field("u32", Value(uint32_t(4294967295u))));
  // The largest uint64 rounds to 2^64 as a double, so the data point reads 18446744073709552000.
  // The run log prints the exact integer.
  fs.push_back(field("u64", Value(uint64_t(18446744073709551615u))));
  // Expected as 0.1 in both texts. Widening the float to double before formatting would give
  // 0.10000000149011612 instead.
  fs.push_back(field("f32", Value(0.1f)));
  fs.push_back(field("f32big", Value(3.4028235e38f)));
  fs.push_back(field("f64", Value(0.1 + 0.2)));
  // The two formats differ in the exponent: 1e-7 in the data point, 1e-07 in the run log. The next
  // field, 1e21, is 1e+21 in both.
  fs.push_back(field("f64tiny", Value(1e-7)));
  fs.push_back(field("f64huge", Value(1e21)));
  // The sign is lost in the data point (0) and kept in the run log (-0).
  fs.push_back(field("negzero", Value(-0.0)));
  // Published as the number 1, but logged as the word true.
  fs.push_back(field("bool", Value(true)));
  fs.push_back(field("text", Value("a<b>&\"c\"\\\n\t\x01 \xe2\x80\xa8 中 \xff")));
  // The data point carries lower-case hex behind a "hex__" prefix, hex__01ab00, and the run log a
  // list of decimals, [1 171 0].
  fs.push_back(field("bytes", Value(core::Bytes{0x01, 0xAB, 0x00})));
  // A reference is followed to its target: both texts show 5.
  fs.push_back(field("ref", Value(std::make_shared<Value>(Value(int16_t(5))))));
  // This field and the next three (NaN, infinity, a map) have no member in the data point. The run
  // log still shows them, as nil, NaN, +Inf and map[k:1.5].
  fs.push_back(field("none", Value()));
  fs.push_back(field("nan", Value(std::nan(""))));
  fs.push_back(field("inf32", Value(std::numeric_limits<float>::infinity())));
  fs.push_back(field("map", Value(core::Map{{"k", Value(1.5)}})));
  // An id of blanks only is skipped in the data point, although its value is a good number. The
  // run log keeps the field.
  fs.push_back(field("  ", Value(1.0)));
  // Needs escapes in a member name, and sorts before the letters, so it is the first member of
  // "fields".
  fs.push_back(field("<tag&>", Value(int32_t(3))));

  // Scaling, then Mod, then rounding: 13824 of 0..27648 is one half, which maps to 50 in 0..100;
  // times 0.1 that is 5, and two decimals leave it at 5.
  entity::Field scaled = field("scaled", Value(int16_t(13824)));
  scaled.Tag.Name = "Scaled name";
  scaled.Tag.TagValue = entity::TagValue{0.0, 100.0, 0.0, 27648.0};
  scaled.Tag.Fixed = 2;
  scaled.Tag.Mod = 0.1;
  fs.push_back(scaled);

  // No method or condition, just the limits 0 and 100. The "boundary" action replaces 120.25 by
  // the nearer limit, 100, and with an empty InvalidAction no "bounded__invalid" member is
  // written.
  entity::Field bounded = field("bounded", Value(120.25));
  bounded.Tag.Range = entity::Range{"", 0.0, 100.0, {}, "boundary", std::nullopt, ""};
  fs.push_back(bounded);

  // The condition asks for more than 10, so 9.5 fails it. "fixed" publishes 42.5 in its place and
  // "save" keeps the reading as "valid__invalid":9.5. The condition's InvalidType is empty, hence
  // no "__type" member.
  entity::Field valid = field("valid", Value(float(9.5f)));
  valid.Tag.Range = entity::Range{
      "valid",      std::nullopt,
      std::nullopt, {entity::RangeCondition{"number", "greater", std::nullopt, std::nullopt, 10.0, true, ""}},
      "fixed",      42.5,
      "save"};
  fs.push_back(valid);

  // Here a match marks the reading as bad, and the limits are inclusive: 0 lies in 0..0. "discard"
  // drops the "invalid" member itself, while "save" writes "invalid__invalid":0 and the
  // condition's type as "invalid__invalid__type".
  entity::Field invalid = field("invalid", Value(uint16_t(0)));
  invalid.Tag.Range =
      entity::Range{"invalid",    std::nullopt,
                    std::nullopt, {entity::RangeCondition{"number", "range", 0.0, 0.0, std::nullopt, false, "zero<&>"}},
                    "discard",    std::nullopt,
                    "save"};
  fs.push_back(invalid);

  // The later field of one id wins the members it writes.
  fs.push_back(field("i16", Value(int16_t(8))));
  return p;
}

// Members of "fields" stand in byte order of their ids, not in the order they were pushed. The id
// "i16" appears once, with the later value 8.
constexpr char kPointJson[] =
    "{\"id\":\"d1\",\"cid\":\"c\\u003c1\\u003e\",\"source\":\"device\",\"fields\":{\"\\u003ctag\\u0026\\u003e\":3,"
    "\"bool\":1,\"bounded\":100,\"bytes\":\"hex__01ab00\",\"f32\":0.1,\"f32big\":3.4028235e+38,\"f64\":0."
    "30000000000000004,"
    "\"f64huge\":1e+21,\"f64tiny\":1e-7,\"i16\":8,\"i32\":2147483647,\"i64\":-9007199254740992,\"i8\":-128,"
    "\"invalid__invalid\":0,\"invalid__invalid__type\":\"zero\\u003c\\u0026\\u003e\",\"negzero\":0,"
    "\"ref\":5,\"scaled\":5,\"text\":\"a\\u003cb\\u003e\\u0026\\\"c\\\"\\\\\\n\\t\\u0001 \\u2028 "
    "\xE4\xB8\xAD \\ufffd\",\"u16\":65535,\"u32\":4294967295,\"u64\":18446744073709552000,\"u8\":255,"
    "\"valid\":42.5,\"valid__invalid\":9.5},\"time\":1700000000123,\"fieldTypes\":{\"a\\u0026\":\"string\","
    "\"b\":\"float\"}}";

// Fields stand in the order they were pushed, with raw values before scaling or range handling:
// "scaled" shows 13824 and "bounded" 120.25. Nothing is skipped or merged, so "i16" appears twice,
// as -7 and at the end as 8. The closing "T" is what the tests put in place of the clock time.
constexpr char kRunLogJson[] =
    "{\"message\":\"\xE6\x95\xB0\xE6\x8D\xAE\xE9\x87\x87\xE9\x9B\x86: "
    "\xE8\xAF\xBB\xE5\x8F\x96\xE6\x88\x90\xE5\x8A\x9F:{Table:t1 "
    "ID:d1 CID:c\\u003c1\\u003e Fields:[{Tag:{ID:i8 Name: TagValue:\\u003cnil\\u003e Fixed:\\u003cnil\\u003e "
    "Mod:\\u003cnil\\u003e Range:\\u003cnil\\u003e} Value:-128} {Tag:{ID:i16 Name: TagValue:\\u003cnil\\u003e "
    "Fixed:\\u003cnil\\u003e Mod:\\u003cnil\\u003e Range:\\u003cnil\\u003e} Value:-7} {Tag:{ID:i32 "
    "Name: TagValue:\\u003cnil\\u003e Fixed:\\u003cnil\\u003e Mod:\\u003cnil\\u003e Range:\\u003cnil\\u003e} "
    "Value:2147483647} {Tag:{ID:i64 Name: TagValue:\\u003cnil\\u003e Fixed:\\u003cnil\\u003e Mod:\\u003cnil\\u003e "
    "Range:\\u003cnil\\u003e} Value:-9007199254740993} {Tag:{ID:u8 Name: TagValue:\\u003cnil\\u003e "
    "Fixed:\\u003cnil\\u003e Mod:\\u003cnil\\u003e Range:\\u003cnil\\u003e} Value:255} {Tag:{ID:u16 "
    "Name: TagValue:\\u003cnil\\u003e Fixed:\\u003cnil\\u003e Mod:\\u003cnil\\u003e Range:\\u003cnil\\u003e} "
    "Value:65535} {Tag:{ID:u32 Name: TagValue:\\u003cnil\\u003e Fixed:\\u003cnil\\u003e Mod:\\u003cnil\\u003e "
    "Range:\\u003cnil\\u003e} Value:4294967295} {Tag:{ID:u64 Name: TagValue:\\u003cnil\\u003e Fixed:\\u003cnil\\u003e "
    "Mod:\\u003cnil\\u003e Range:\\u003cnil\\u003e} Value:18446744073709551615} {Tag:{ID:f32 Name: "
    "TagValue:\\u003cnil\\u003e Fixed:\\u003cnil\\u003e Mod:\\u003cnil\\u003e Range:\\u003cnil\\u003e} "
    "Value:0.1} {Tag:{ID:f32big Name: TagValue:\\u003cnil\\u003e Fixed:\\u003cnil\\u003e Mod:\\u003cnil\\u003e "
    "Range:\\u003cnil\\u003e} Value:3.4028235e+38} {Tag:{ID:f64 Name: TagValue:\\u003cnil\\u003e "
    "Fixed:\\u003cnil\\u003e Mod:\\u003cnil\\u003e Range:\\u003cnil\\u003e} Value:0.30000000000000004} "
    "{Tag:{ID:f64tiny Name: TagValue:\\u003cnil\\u003e Fixed:\\u003cnil\\u003e Mod:\\u003cnil\\u003e "
    "Range:\\u003cnil\\u003e} Value:1e-07} {Tag:{ID:f64huge Name: TagValue:\\u003cnil\\u003e Fixed:\\u003cnil\\u003e "
    "Mod:\\u003cnil\\u003e Range:\\u003cnil\\u003e} Value:1e+21} {Tag:{ID:negzero Name: TagValue:\\u003cnil\\u003e "
    "Fixed:\\u003cnil\\u003e Mod:\\u003cnil\\u003e Range:\\u003cnil\\u003e} Value:-0} {Tag:{ID:bool "
    "Name: TagValue:\\u003cnil\\u003e Fixed:\\u003cnil\\u003e Mod:\\u003cnil\\u003e Range:\\u003cnil\\u003e} "
    "Value:true} {Tag:{ID:text Name: TagValue:\\u003cnil\\u003e Fixed:\\u003cnil\\u003e Mod:\\u003cnil\\u003e "
    "Range:\\u003cnil\\u003e} Value:a\\u003cb\\u003e\\u0026\\\"c\\\"\\\\\\n\\t\\u0001 \\u2028 \xE4\xB8\xAD "
    "\\ufffd} {Tag:{ID:bytes Name: TagValue:\\u003cnil\\u003e Fixed:\\u003cnil\\u003e Mod:\\u003cnil\\u003e "
    "Range:\\u003cnil\\u003e} Value:[1 171 0]} {Tag:{ID:ref Name: TagValue:\\u003cnil\\u003e Fixed:\\u003cnil\\u003e "
    "Mod:\\u003cnil\\u003e Range:\\u003cnil\\u003e} Value:5} {Tag:{ID:none Name: TagValue:\\u003cnil\\u003e "
    "Fixed:\\u003cnil\\u003e Mod:\\u003cnil\\u003e Range:\\u003cnil\\u003e} Value:\\u003cnil\\u003e} "
    "{Tag:{ID:nan Name: TagValue:\\u003cnil\\u003e Fixed:\\u003cnil\\u003e Mod:\\u003cnil\\u003e "
    "Range:\\u003cnil\\u003e} Value:NaN} {Tag:{ID:inf32 Name: TagValue:\\u003cnil\\u003e Fixed:\\u003cnil\\u003e "
    "Mod:\\u003cnil\\u003e Range:\\u003cnil\\u003e} Value:+Inf} {Tag:{ID:map Name: TagValue:\\u003cnil\\u003e "
    "Fixed:\\u003cnil\\u003e Mod:\\u003cnil\\u003e Range:\\u003cnil\\u003e} Value:map[k:1.5]} {Tag:{ID: "
    "  Name: TagValue:\\u003cnil\\u003e Fixed:\\u003cnil\\u003e Mod:\\u003cnil\\u003e Range:\\u003cnil\\u003e} "
    "Value:1} {Tag:{ID:\\u003ctag\\u0026\\u003e Name: TagValue:\\u003cnil\\u003e Fixed:\\u003cnil\\u003e "
    "Mod:\\u003cnil\\u003e Range:\\u003cnil\\u003e} Value:3} {Tag:{ID:scaled Name:Scaled name TagValue:{MinValue:0 "
    "MaxValue:100 MinRaw:0 MaxRaw:27648} Fixed:2 Mod:0.1 Range:\\u003cnil\\u003e} Value:13824} {Tag:{ID:bounded "
    "Name: TagValue:\\u003cnil\\u003e Fixed:\\u003cnil\\u003e Mod:\\u003cnil\\u003e Range:{Method: "
    "MinValue:0 MaxValue:100 Conditions:[] Active:boundary FixedValue:\\u003cnil\\u003e InvalidAction:}} "
    "Value:120.25} {Tag:{ID:valid Name: TagValue:\\u003cnil\\u003e Fixed:\\u003cnil\\u003e Mod:\\u003cnil\\u003e "
    "Range:{Method:valid MinValue:\\u003cnil\\u003e MaxValue:\\u003cnil\\u003e Conditions:[{Mode:number "
    "Condition:greater MinValue:\\u003cnil\\u003e MaxValue:\\u003cnil\\u003e Value:10 DefaultCondition:true "
    "InvalidType:}] Active:fixed FixedValue:42.5 InvalidAction:save}} Value:9.5} {Tag:{ID:invalid "
    "Name: TagValue:\\u003cnil\\u003e Fixed:\\u003cnil\\u003e Mod:\\u003cnil\\u003e Range:{Method:invalid "
    "MinValue:\\u003cnil\\u003e MaxValue:\\u003cnil\\u003e Conditions:[{Mode:number Condition:range "
    "MinValue:0 MaxValue:0 Value:\\u003cnil\\u003e DefaultCondition:false InvalidType:zero\\u003c\\u0026\\u003e}] "
    "Active:discard FixedValue:\\u003cnil\\u003e InvalidAction:save}} Value:0} {Tag:{ID:i16 Name: "
    "TagValue:\\u003cnil\\u003e Fixed:\\u003cnil\\u003e Mod:\\u003cnil\\u003e Range:\\u003cnil\\u003e} "
    "Value:8}] UnixTime:1700000000123 FieldTypes:map[a\\u0026:string b:float]}\",\"time\":\"T\"}";

// Googletest builds a new fixture object for each test, and the message counts below rely on the
// bus holding that test's messages alone.
class PublicationBytesTest : public AppTest {};

TEST_F(PublicationBytesTest, DataPointBytes) {
  ASSERT_FALSE(app_.WritePoints(core::Context::Background(), variedPoint()));
  auto m = bus->Messages();
  // An assertion that stops the test, since the next lines index the first message.
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].topic, (std::vector<std::string>{"data", "p", "t1", "d1"}));
  EXPECT_EQ(m[0].payload, kPointJson);
}

TEST_F(PublicationBytesTest, RunLogBytes) {
  const entity::Point p = variedPoint();
  // Renders the whole point to text first, so LogInfo sees an ordinary string value and only has
  // to escape it for JSON.
  app_.LogInfo("t1", "d1", Value(fmt::format("数据采集: 读取成功:{}", FormatPoint(p))));
  auto m = bus->Messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].topic, (std::vector<std::string>{"logs", "p", "info", "t1", "d1"}));
  // Anchored at the end, so only the closing "time" member can match and nothing inside the
  // message is altered. A stamp of another shape stays unreplaced and fails the comparison.
  const std::regex time(R"("time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"\}$)");
  EXPECT_EQ(std::regex_replace(m[0].payload, time, R"("time":"T"})"), kRunLogJson);
}

// The run log written straight from the point, and through the contract's
// own rendering for drivers' test doubles, gives the same bytes.
TEST_F(PublicationBytesTest, RunLogFromThePointBytes) {
  const entity::Point p = variedPoint();
  app_.LogInfoPoint("t1", "d1", "数据采集: 读取成功:", p);
  // The qualified name bypasses virtual dispatch and runs the base class's own version, where the
  // call above may reach an override.
  app_.App::LogInfoPoint("t1", "d1", "数据采集: 读取成功:", p);
  auto m = bus->Messages();
  ASSERT_EQ(m.size(), 2u);
  const std::regex time(R"("time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"\}$)");
  for (const auto& msg : m) {
    EXPECT_EQ(msg.topic, (std::vector<std::string>{"logs", "p", "info", "t1", "d1"}));
    EXPECT_EQ(std::regex_replace(msg.payload, time, R"("time":"T"})"), kRunLogJson);
  }
}

// A poll's point: thousands of fields in tag id order, as a plan delivers
// them (the order the publication relies on to skip sorting), ids and names
// that need escapes, and readings of each kind the PLC gives. The expected
// bytes come from the general paths: the data point through a sorted map of
// the published values, the run log through LogInfo of the whole text.
entity::Point pollPoint() {
  entity::Point p;
  p.Table = "t&1";
  p.ID = "d<1>";
  p.UnixTime = 1700000000456;
  for (int i = 0; i < 3000; ++i) {
    entity::Field f;
    // The zero padding makes string order equal to number order: "0999" comes before "1000", while
    // unpadded "1000" would sort before "999". Four digits are enough for 3000 tags.
    f.Tag.ID = fmt::format("tag<{:04}>&\xe4\xb8\xad", i);
    // Since 7 and 4 share no factor, named tags occur with each of the four value kinds below.
    // Names show up in the run log only.
    if (i % 7 == 0) f.Tag.Name = fmt::format("名\"{}\"\t", i);
    switch (i % 4) {
      // The narrowing wraps for larger i: 1428 * 37 - 20000 = 32836 becomes -32700. The readings
      // thus cover both signs over nearly the full range.
      case 0: f.Value = Value(int16_t(i * 37 - 20000)); break;
      case 1: f.Value = Value(float(i - 1500) * 0.37f + 0.1f); break;
      case 2: f.Value = Value(i % 3 == 0); break;
      // Passes the int32 maximum from i = 2151 on, yet the largest product, 2999 * 1000003 =
      // 2999008997, still fits uint32.
      default: f.Value = Value(uint32_t(i) * 1000003u);
    }
    p.Fields.push_back(std::move(f));
  }
  return p;
}

TEST_F(PublicationBytesTest, ManyFieldsInIdOrderGiveTheBytesOfTheGeneralPaths) {
  const entity::Point p = pollPoint();
  // The order of these three calls fixes the indexes used below: data point, log written from the
  // point, log of the formatted text.
  ASSERT_FALSE(app_.WritePoints(core::Context::Background(), p));
  app_.LogInfoPoint("t&1", "d<1>", "数据采集: 读取成功:", p);
  app_.LogInfo("t&1", "d<1>", Value(fmt::format("数据采集: 读取成功:{}", FormatPoint(p))));

  // Stands in for what the publication builds itself: the same id and time, the source "device",
  // and no field types because the point sets none.
  entity::WritePoint wp{p.ID, p.CID, "device", {}, p.UnixTime, std::nullopt};
  for (const auto& f : p.Fields) {
    // The number a plain tag publishes (the conversion is not what is checked here).
    const std::optional<double> d = f.Value.kind() == core::Kind::Bool ? (f.Value.get<bool>() ? 1.0 : 0.0)
                                                                       : convert::PlainFloat64(f.Value);
    ASSERT_TRUE(d.has_value());
    // Keyed by id, so the map does the sorting that the publication skips. The ids are unique, so
    // emplace never drops a field.
    wp.Fields.emplace(f.Tag.ID, Value(*d));
  }
  auto want = entity::Marshal(wp);
  ASSERT_TRUE(want.ok());

  auto m = bus->Messages();
  ASSERT_EQ(m.size(), 3u);
  // The topic carries the table and id unescaped; escapes belong to the JSON payload only.
  EXPECT_EQ(m[0].topic, (std::vector<std::string>{"data", "p", "t&1", "d<1>"}));
  EXPECT_EQ(m[0].payload, *want);
  const std::regex time(R"("time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"\}$)");
  // Both stamps are replaced because the clock may move on between the two calls.
  EXPECT_EQ(std::regex_replace(m[1].payload, time, R"("time":"T"})"),
            std::regex_replace(m[2].payload, time, R"("time":"T"})"));
  // Equality alone would also hold if both logs were cut short alike. 3000 fields at 100 bytes or
  // more each put the full text above this size.
  EXPECT_GT(m[1].payload.size(), 300000u);  // the whole point is in it
}

}  // namespace
}  // namespace plc_driver
