/*
 * Sends points through Application::WritePoints and checks what comes out: the returned error, the
 * message on the bus, the log lines and the values the app keeps. A point can be refused as a
 * whole for its table, device, fields or time, while a bad field is skipped alone and the others
 * go out. Tests with ranges also cover the previous value and the converted bounds, both kept
 * under a key of table, device and tag, and some of them publish from several threads.
 */
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "fixture.h"
#include "sdk/runtime/publication/publication.h"
#include "sdk/numberx/convert.h"

namespace runtime::testing {
namespace {

using core::Value;
using nlohmann::json;

// The tag has nothing but an id, so no scaling or range rule is set for the value.
entity::Field F(std::string id, Value v) {
  entity::Field f;
  f.Tag.ID = std::move(id);
  f.Value = std::move(v);
  return f;
}

// The default time is a 13-digit millisecond value inside the accepted window, so tests about
// other things are not refused for their time.
entity::Point P(std::string table, std::string device, std::vector<entity::Field> fields,
                int64_t time = 1700000000000) {
  entity::Point p;
  p.Table = std::move(table);
  p.ID = std::move(device);
  p.Fields = std::move(fields);
  p.UnixTime = time;
  return p;
}

int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

class PointsTest : public AppTest {
 protected:
  // The "fields" object of the only message published so far.
  json OnlyFields() {
    auto m = bus->Messages();
    // EXPECT and not ASSERT, because ASSERT returns without a value and this method must return
    // one. The check for an empty list then keeps `back()` from being called on it.
    EXPECT_EQ(m.size(), 1u);
    if (m.empty()) return json();
    return json::parse(m.back().payload).at("fields");
  }
};

TEST_F(PointsTest, RefusedPointsPublishNothing) {
  struct Case {
    const char* name;
    entity::Point point;
    const char* want;
  };
  // With neither table nor device, the failed table lookup is reported and not the empty device
  // id. The two positive times lie one millisecond outside the window on either side; zero is not
  // listed because it is accepted and means the current time.
  const std::vector<Case> cases = {
      {"unknown device", P("", "nowhere", {F("a", 1.0)}), "传入表id为空且未在配置中找到"},
      {"no table, no device", P("", "", {F("a", 1.0)}), "传入表id为空且未在配置中找到"},
      {"device of two tables", P("", "shared", {F("a", 1.0)}), "传入表id为空且在配置中找到多个表id"},
      {"empty device id", P("t1", "", {F("a", 1.0)}), "设备id为空"},
      {"no fields", P("t1", "d1", {}), "采集数据有空值"},
      {"only an empty value", P("t1", "d1", {F("a", Value())}), "数据点为空值"},
      {"only a blank tag id", P("t1", "d1", {F(" \t", 1.0)}), "数据点为空值"},
      {"twelve-digit time", P("t1", "d1", {F("a", 1.0)}, 999999999999), "时间无效"},
      {"fourteen-digit time", P("t1", "d1", {F("a", 1.0)}, 10000000000000), "时间无效"},
      {"negative time", P("t1", "d1", {F("a", 1.0)}, -1), "时间无效"},
  };
  for (const auto& c : cases) {
    core::Error err = app_.WritePoints(core::Context(), c.point);
    EXPECT_EQ(err.Message(), c.want) << c.name;
  }
  EXPECT_TRUE(bus->Messages().empty());
  // Exactly one line each: the empty value and the blank tag id are logged for the field, besides
  // the error returned for the whole point.
  EXPECT_EQ(sink->Find("存数据点: 设备表=t1,设备=d1. 设备数据点值为空").size(), 1u);
  EXPECT_EQ(sink->Find("存数据点: 设备表=t1,设备=d1. 设备数据点标识为空").size(), 1u);
}

TEST_F(PointsTest, TableFoundThroughTheLookup) {
  ASSERT_FALSE(app_.WritePoints(core::Context(), P("", "d2", {F("a", 1.0)})));
  // A device listed by one table only: its table even when the id is empty.
  ASSERT_FALSE(app_.WritePoints(core::Context(), P("", "orphan", {F("a", 1.0)})));
  auto m = bus->Messages();
  ASSERT_EQ(m.size(), 2u);
  // The topic is made of `data`, the project from the config, the table and the device.
  EXPECT_EQ(m[0].topic, (std::vector<std::string>{"data", "p", "t1", "d2"}));
  EXPECT_EQ(m[1].topic, (std::vector<std::string>{"data", "p", "", "orphan"}));
}

TEST_F(PointsTest, ExactMessage) {
  entity::Tag scaled;
  scaled.ID = "s";
  // Maps readings from 0 to 27648 onto 0 to 100. The reading 13824 is half of the span and is
  // published as 50.
  scaled.TagValue = entity::TagValue{0.0, 100.0, 0.0, 27648.0};
  entity::Point p = P("t1", "d1",
                      {
                          F("u", Value(std::numeric_limits<uint64_t>::max())),
                          entity::Field{scaled, Value(int16_t(13824))},
                          F("b", Value(core::Bytes{0x01, 0xAB})),
                          F("txt", Value("12")),
                          F("flag", Value(true)),
                          F("f32", Value(0.1f)),
                          F("w", Value("<a&b>")),
                          F("tiny", Value(1e-7)),
                          F("neg", Value(int64_t(-3))),
                      });
  p.CID = "c";
  p.FieldTypes = std::map<std::string, std::string>{{"b", "string"}, {"a", "float"}};
  ASSERT_FALSE(app_.WritePoints(core::Context(), p));
  auto m = bus->Messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].topic, (std::vector<std::string>{"data", "p", "t1", "d1"}));
  // Fields come out sorted by name, not in the order given. The largest 64-bit unsigned value,
  // 18446744073709551615, passes through a 64-bit float and prints as 18446744073709552000. The
  // 32-bit 0.1 prints as 0.1 without the digits a plain widening would add. A flag becomes 1,
  // bytes become hex after a prefix, and angle brackets and ampersands are escaped.
  EXPECT_EQ(m[0].payload,
            R"({"id":"d1","cid":"c","source":"device","fields":{"b":"hex__01ab","f32":0.1,"flag":1,"neg":-3,)"
            R"("s":50,"tiny":1e-7,"txt":"12","u":18446744073709552000,"w":"\u003ca\u0026b\u003e"},)"
            R"("time":1700000000000,"fieldTypes":{"a":"float","b":"string"}})");

  // Unset members do not vanish from the message: the cid is sent as an empty string and the field
  // types as null.
  p.FieldTypes.reset();
  p.CID.clear();
  p.Fields = {F("a", Value(2.5))};
  ASSERT_FALSE(app_.WritePoints(core::Context(), p));
  EXPECT_EQ(bus->Messages().back().payload,
            R"({"id":"d1","cid":"","source":"device","fields":{"a":2.5},"time":1700000000000,"fieldTypes":null})");
}

TEST_F(PointsTest, BadFieldsAreLoggedAndSkipped) {
  ASSERT_FALSE(app_.WritePoints(core::Context(), P("t1", "d1",
                                                   {
                                                       F("n", Value(std::nan(""))),
                                                       F("i", Value(std::numeric_limits<float>::infinity())),
                                                       F("m", Value(core::Map{{"k", Value(1.0)}})),
                                                       F("\u3000", Value(1.0)),
                                                       F(" \u3000x ", Value(2.0)),  // kept, untrimmed
                                                       F("ok", Value(int32_t(5))),
                                                   })));
  // Trimming serves just to detect a blank id. The ideographic space alone is refused, while the
  // id with blanks around `x` is published with those blanks still in it.
  EXPECT_EQ(OnlyFields(), json::parse("{\"ok\":5,\" \u3000x \":2}"));
  EXPECT_EQ(sink->Find("存数据点: 设备表=t1,设备=d1,数据点=n,值=NaN. 设备数据点值不合法").size(), 1u);
  EXPECT_EQ(sink->Find("存数据点: 设备表=t1,设备=d1,数据点=i,值=+Inf. 设备数据点值不合法").size(), 1u);
  EXPECT_EQ(sink->Find("存数据点: 设备表=t1,设备=d1. 设备数据点标识为空").size(), 1u);
  auto typeFailure = sink->Find("存数据点: 设备表=t1,设备=d1,数据点=m. 设备数据点转类型失败");
  ASSERT_EQ(typeFailure.size(), 1u);
  // The expected detail is obtained by handing a map to the converter itself, so the test follows
  // the converter's wording.
  EXPECT_EQ(typeFailure[0].value("detail", ""), numberx::GetValueByType({}, Value(core::Map{})).error().Message());
  EXPECT_EQ(typeFailure[0].value("table", ""), "t1");
}

TEST_F(PointsTest, ScaledOverflowIsSkippedNotFatal) {
  // 1e300 × 1e300 has no 64-bit float: the tag is dropped, the rest published.
  entity::Tag huge;
  huge.ID = "h";
  huge.Mod = 1e300;
  ASSERT_FALSE(
      app_.WritePoints(core::Context(), P("t1", "d1", {entity::Field{huge, Value(1e300)}, F("ok", Value(1.0))})));
  EXPECT_EQ(OnlyFields(), json::parse(R"({"ok":1})"));
  EXPECT_EQ(sink->Find("数据点=h,值=+Inf. 设备数据点值不合法").size(), 1u);
  // Nothing is remembered for the dropped tag; the key joins table, device and tag with double
  // underscores.
  EXPECT_FALSE(app_.cacheValue.Load("t1__d1__h"));
}

TEST_F(PointsTest, InvalidValueWithSavedRawAndLabel) {
  entity::Tag t;
  t.ID = "x";
  // The condition describes invalid readings, and 0 lies in its range from 0 to 0. `discard`
  // leaves out `x` itself, `save` publishes the reading as `x__invalid`, and the condition's label
  // `zero` goes out as `x__invalid__type`.
  t.Range =
      entity::Range{"invalid",    std::nullopt,
                    std::nullopt, {entity::RangeCondition{"number", "range", 0.0, 0.0, std::nullopt, false, "zero"}},
                    "discard",    std::nullopt,
                    "save"};
  ASSERT_FALSE(app_.WritePoints(core::Context(), P("t1", "d1", {entity::Field{t, Value(uint8_t(0))}})));
  EXPECT_EQ(OnlyFields(), json::parse(R"({"x__invalid":0,"x__invalid__type":"zero"})"));
}

TEST_F(PointsTest, PreviousValuesPerDeviceAndTag) {
  entity::Tag t;
  t.ID = "x";
  t.Range = entity::Range{"valid",
                          std::nullopt,
                          std::nullopt,
                          {entity::RangeCondition{"delta", "range", -5.0, 5.0, std::nullopt, true, ""}},
                          "boundary",
                          std::nullopt,
                          ""};
  struct Step {
    const char* device;
    double reading;
    double published;
  };
  // First reading: no previous value, so the delta is skipped and the value
  // itself is published and remembered. Later ones are held to ±5.
  for (auto s : std::initializer_list<Step>{
           {"d1", 100, 100}, {"d1", 110, 105}, {"d1", 107, 107}, {"d2", 200, 200}, {"d2", 180, 195}, {"d1", 90, 102}}) {
    // For d1, 110 is 10 above 100 and is cut to 105; 107 is 2 above 105 and passes; 90 is 17 below
    // 107 and is raised to 102. The d2 steps in between do not disturb d1's previous value: 180 is
    // 20 below 200 and becomes 195.
    ASSERT_FALSE(app_.WritePoints(core::Context(), P("t1", s.device, {entity::Field{t, Value(s.reading)}})));
    json fields = json::parse(bus->Messages().back().payload).at("fields");
    EXPECT_EQ(fields.at("x").get<double>(), s.published) << s.device << " " << s.reading;
  }
  // The published value is remembered, 102 and not the reading 90. Keeping the raw reading would
  // let the next delta start from a value that never went out.
  EXPECT_EQ(app_.cacheValue.Load("t1__d1__x"), 102.0);
  EXPECT_EQ(app_.cacheValue.Load("t1__d2__x"), 195.0);
}

// Bounds are converted once per tag, and a configuration with other bounds
// for the same tag is checked against those, never against the kept ones.
TEST_F(PointsTest, NewBoundsForATagReplaceTheConvertedOnes) {
  entity::Tag t;
  t.ID = "x";
  t.Range = entity::Range{"", 0.0, 100.0, {}, "boundary", std::nullopt, ""};
  // Publishes one reading and returns what went out for `x`. The device and the tag id stay the
  // same throughout, so each configuration meets the bounds kept by the one before.
  auto publish = [&](const entity::Tag& tag, double v) {
    EXPECT_FALSE(app_.WritePoints(core::Context(), P("t1", "d1", {entity::Field{tag, Value(v)}})));
    return json::parse(bus->Messages().back().payload).at("fields").at("x").get<double>();
  };
  EXPECT_EQ(publish(t, 120), 100);
  // Kept to compare with a later load, which tells a reused object from a newly built one.
  auto kept = app_.rangeBounds.Load("t1__d1__x");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(publish(t, 130), 100);
  EXPECT_EQ(app_.rangeBounds.Load("t1__d1__x"), kept);  // reused, not rebuilt

  entity::Tag narrower = t;
  narrower.Range->MaxValue = 50.0;
  EXPECT_EQ(publish(narrower, 120), 50);
  // 40 lies inside the new limit of 50 and passes unchanged, so the limit is applied as a bound
  // and not as a fixed result.
  EXPECT_EQ(publish(narrower, 40), 40);
  entity::Tag conditions = t;
  conditions.Range = entity::Range{"valid",
                                   std::nullopt,
                                   std::nullopt,
                                   {entity::RangeCondition{"number", "range", 0.0, 10.0, std::nullopt, true, ""}},
                                   "boundary",
                                   std::nullopt,
                                   ""};
  // Here the kind of rule changes under the same key, from plain bounds to a condition from 0 to
  // 10. A reading of 40 would pass both earlier limits and must now come out as 10.
  EXPECT_EQ(publish(conditions, 40), 10);
  // Going back to the first configuration must bring back its limit of 100, not leave the
  // condition in force.
  EXPECT_EQ(publish(t, 120), 100);
}

// Job threads publishing one tag under two configurations at once: each value
// is checked against its own bounds.
TEST_F(PointsTest, ConcurrentConfigurationsKeepTheirOwnBounds) {
  entity::Tag low;
  low.ID = "x";
  low.Range = entity::Range{"", 0.0, 10.0, {}, "boundary", std::nullopt, ""};
  entity::Tag high = low;
  high.Range->MaxValue = 20.0;
  constexpr int kThreads = 4;
  constexpr int kPoints = 300;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < kPoints; ++k) {
        // Alternates by thread and step, so neighbouring threads use different bounds at the same
        // step and each thread keeps switching.
        const entity::Tag& tag = (i + k) % 2 ? high : low;
        // The reading 15 lies between the two upper limits: it is cut to 10 under `low` and passes
        // under `high`. The extra field records in the same message which tag was used, found by
        // comparing addresses, so the check does not depend on the order in which messages arrive.
        entity::Point p = P("t1", "d1", {entity::Field{tag, Value(15.0)}, F("high", Value(double(&tag == &high)))});
        EXPECT_FALSE(app_.WritePoints(core::Context(), p));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto m = bus->Messages();
  ASSERT_EQ(m.size(), size_t(kThreads * kPoints));
  for (const auto& msg : m) {
    json f = json::parse(msg.payload).at("fields");
    EXPECT_EQ(f.at("x").get<double>(), f.at("high").get<double>() == 1 ? 15 : 10);
  }
}

TEST_F(PointsTest, PlainBoundsNeverRememberValues) {
  entity::Tag t;
  t.ID = "x";
  t.Range = entity::Range{"", 0.0, 100.0, {}, "latest", std::nullopt, ""};
  // `y` gives the second message something to carry when `x` is left out.
  ASSERT_FALSE(app_.WritePoints(core::Context(), P("t1", "d1", {entity::Field{t, Value(50.0)}, F("y", 1.0)})));
  ASSERT_FALSE(app_.WritePoints(core::Context(), P("t1", "d1", {entity::Field{t, Value(150.0)}, F("y", 1.0)})));
  // 50 was in range and published, yet it is not kept. That is why the following 150 finds no
  // latest value to fall back on.
  EXPECT_FALSE(app_.cacheValue.Load("t1__d1__x"));
  // "latest" without a previous value publishes nothing for the tag.
  EXPECT_FALSE(json::parse(bus->Messages().back().payload).at("fields").contains("x"));
}

TEST_F(PointsTest, LaterFieldOverwritesOnlyItsOwnMembers) {
  entity::Tag t;
  t.ID = "x";
  // Readings below 0 are invalid and replaced by the fixed value 0, with the reading and its label
  // saved beside it. So -4 first gives `x` = 0, `x__invalid` = -4 and the label `neg`; the second
  // field with the same id then replaces `x` and leaves the two saved members alone.
  t.Range = entity::Range{
      "invalid",    std::nullopt,
      std::nullopt, {entity::RangeCondition{"number", "less", std::nullopt, std::nullopt, 0.0, false, "neg"}},
      "fixed",      0.0,
      "save"};
  ASSERT_FALSE(
      app_.WritePoints(core::Context(), P("t1", "d1", {entity::Field{t, Value(-4.0)}, F("x", Value("late"))})));
  EXPECT_EQ(OnlyFields(), json::parse(R"({"x":"late","x__invalid":-4,"x__invalid__type":"neg"})"));
}

TEST_F(PointsTest, TimeWindow) {
  // The first and the last 13-digit millisecond values are both accepted and published unchanged.
  for (int64_t t : {int64_t(1000000000000), int64_t(9999999999999)}) {
    ASSERT_FALSE(app_.WritePoints(core::Context(), P("t1", "d1", {F("a", 1.0)}, t)));
    EXPECT_EQ(json::parse(bus->Messages().back().payload).at("time").get<int64_t>(), t);
  }
  int64_t before = nowMillis();
  // Time 0 is replaced by the current time, which must fall between the clock readings taken
  // before and after the call.
  ASSERT_FALSE(app_.WritePoints(core::Context(), P("t1", "d1", {F("a", 1.0)}, 0)));
  int64_t after = nowMillis();
  int64_t got = json::parse(bus->Messages().back().payload).at("time").get<int64_t>();
  EXPECT_GE(got, before);
  EXPECT_LE(got, after);
}

TEST_F(PointsTest, DebugLineOnlyAtDebugLevel) {
  ASSERT_FALSE(app_.WritePoints(core::Context(), P("t1", "d1", {F("a", 1.0)})));
  EXPECT_TRUE(sink->Find("保存数据成功").empty());
  UseLogLevel(5);
  ASSERT_FALSE(app_.WritePoints(core::Context(), P("t1", "d1", {F("a", 1.0)})));
  // The message contains the payload exactly as sent. One match shows that the debug line was
  // written for the second point.
  auto lines = sink->Find("存数据点: 设备表=t1,设备=d1,数据=" + bus->Messages().back().payload + ". 保存数据成功");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].value("table", ""), "t1");
}

TEST_F(PointsTest, GroupIdJoinsTheLogFields) {
  // The id is set after the application was built and must still reach the log line, so it cannot
  // be a copy taken at construction.
  cfg.SetGroupID("g7");
  ASSERT_FALSE(app_.WritePoints(core::Context(), P("t1", "d1", {F("n", std::nan("")), F("a", 1.0)})));
  auto lines = sink->Find("设备数据点值不合法");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].value("group", ""), "g7");
}

TEST_F(PointsTest, BusGetsAFreshDeadlineAndItsErrorComesBack) {
  std::function<void()> cancel;
  // The caller's context has no deadline and is already cancelled. A message recorded with a
  // deadline and not done therefore shows that the bus was given another context, and that a
  // caller giving up does not stop the publication.
  core::Context caller = core::WithCancel(core::Context(), &cancel);
  cancel();  // the caller has given up already
  core::Error busErr = core::New("publish failed");
  bus->FailWith(busErr);
  core::Error err = app_.WritePoints(caller, P("t1", "d1", {F("a", 1.0)}));
  EXPECT_TRUE(err == busErr);
  auto m = bus->Messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(m[0].hadDeadline);
  EXPECT_FALSE(m[0].wasDone);
}

TEST_F(PointsTest, ConcurrentPublishers) {
  constexpr int kThreads = 8;
  constexpr int kPoints = 50;
  entity::Tag t;
  t.ID = "x";
  t.Range = entity::Range{"valid",
                          std::nullopt,
                          std::nullopt,
                          {entity::RangeCondition{"number", "greater", std::nullopt, std::nullopt, -1.0, false, ""}},
                          "discard",
                          std::nullopt,
                          ""};
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Each thread has its own device, so the points of one device are published in order
      // although the threads overlap.
      std::string device = "dev" + std::to_string(i);
      for (int k = 0; k < kPoints; ++k) {
        if (app_.WritePoints(core::Context(), P("t1", device, {entity::Field{t, Value(int32_t(k))}}))) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto m = bus->Messages();
  ASSERT_EQ(m.size(), size_t(kThreads * kPoints));
  std::map<std::string, int> perDevice;
  for (const auto& msg : m) {
    json j = json::parse(msg.payload);
    // The device in the topic and the id in the payload must agree; a mix-up between threads would
    // show here.
    EXPECT_EQ(msg.topic.at(3), j.at("id").get<std::string>());
    ++perDevice[j.at("id").get<std::string>()];
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(perDevice["dev" + std::to_string(i)], kPoints);
    // The readings run from 0 to 49 and all satisfy the condition of being greater than -1, so the
    // last one, 49, is what remains for each device.
    EXPECT_EQ(app_.cacheValue.Load("t1__dev" + std::to_string(i) + "__x"), double(kPoints - 1));
  }
}

TEST(TrimSpaceTest, AsciiAndUnicodeSpaces) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Blanks inside the text stay, and so do the bytes of multi-byte letters. `\xe3\x80` is the
  // start of an ideographic space without its third byte: it must come back unchanged, neither
  // taken for a blank nor read past its end.
  for (auto c : std::initializer_list<Case>{{"  a b\t", "a b"},
                                            {"\u3000x\u00a0", "x"},
                                            {"\u2003\u2003", ""},
                                            {"温度", "温度"},
                                            {"\xe3\x80", "\xe3\x80"},
                                            {"", ""}}) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace runtime::testing
