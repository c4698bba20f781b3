/*
 * Checks how Range decides what to publish for a reading, given the rules and the previous value.
 * Builders make ranges that use either plain minimum and maximum bounds or a list of conditions;
 * tables of cases go through one check function that compares all four result fields. The groups
 * follow the order of decision: nothing to apply, plain bounds, then conditions that accept a
 * reading and conditions that refuse it. The last test calls the two condition evaluators
 * directly.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "sdk/convert/convert_tag.h"

namespace convert {
namespace {

using Opt = std::optional<double>;
constexpr auto none = std::nullopt;

std::optional<Decimal> D(Opt v) { return v ? Decimal::FromFloat64(*v) : std::nullopt; }

// The order is minimum, maximum, then single value. Conditions of kind "range" use the first two,
// "greater" and "less" the third.
entity::RangeCondition cond(const char* mode, const char* condition, Opt min, Opt max, Opt value,
                            bool isDefault = false, const char* label = "") {
  return entity::RangeCondition{mode, condition, min, max, value, isDefault, label};
}

entity::Range plain(Opt min, Opt max, const char* active, Opt fixed = none) {
  entity::Range r;
  r.MinValue = min;
  r.MaxValue = max;
  r.Active = active;
  r.FixedValue = fixed;
  // Ignored while both plain bounds are set: this condition never matches.
  r.Method = "valid";
  // Acts as a tripwire. If it were consulted, readings in these tables would fail to exceed 1e9
  // and isSave would turn true, while the plain cases expect false.
  r.Conditions = {cond("number", "greater", none, none, 1e9, true)};
  return r;
}

// Leaves both plain bounds unset, since with both present the conditions would be ignored.
entity::Range method(const char* m, std::vector<entity::RangeCondition> conds, const char* active,
                     const char* invalidAction = "", Opt fixed = none) {
  entity::Range r;
  r.Method = m;
  r.Conditions = std::move(conds);
  r.Active = active;
  r.InvalidAction = invalidAction;
  r.FixedValue = fixed;
  return r;
}

// An absent newValue means nothing is published, and rawValue carries the refused reading when it
// is to be kept. isSave is expected true whenever a known method evaluated the conditions, even if
// nothing is published, and false otherwise.
struct Want {
  Opt newValue;
  Opt rawValue;
  std::string invalidType;
  bool isSave;
};

struct Case {
  const char* name;
  std::optional<entity::Range> range;
  Opt pre;
  Opt x;
  Want want;
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // The name is attached to each comparison because all cases of a table fail at the same source
    // line.
    RangeResult got = Range(c.range, D(c.pre), D(c.x));
    EXPECT_EQ(got.newValue, c.want.newValue) << c.name;
    EXPECT_EQ(got.rawValue, c.want.rawValue) << c.name;
    EXPECT_EQ(got.invalidType, c.want.invalidType) << c.name;
    EXPECT_EQ(got.isSave, c.want.isSave) << c.name;
  }
}

// An unknown method or no method lets the reading through untouched, even with the active setting
// "discard". Only a missing reading gives nothing at all.
TEST(ConvertRange, WithoutValueOrRules) {
  check({
      {"no value", plain(0, 100, "boundary"), 5, none, {none, none, "", false}},
      {"no range", none, 5, 120, {120, none, "", false}},
      {"unknown method",
       method("other", {cond("number", "greater", none, none, 0)}, "discard"),
       none,
       -1,
       {-1, none, "", false}},
      {"no plain bounds, no method", method("", {}, "discard"), none, 7, {7, none, "", false}},
  });
}

// Bounds are inclusive, so 100 passes a 0 to 100 range. Outside it the active text picks the
// substitute, and the match is case-sensitive: "Boundary" is unknown and lets 120 through.
// Fallbacks differ from those for conditions: "fixed" without a value publishes the reading here
// and nothing there, while "latest" without a previous value does the reverse.
TEST(ConvertRange, PlainBoundsByActive) {
  check({
      {"inside", plain(0, 100, "discard"), none, 50, {50, none, "", false}},
      {"on the bound", plain(0, 100, "discard"), none, 100, {100, none, "", false}},
      {"boundary above", plain(0, 100, "boundary"), none, 120, {100, none, "", false}},
      {"boundary below", plain(0, 100, "boundary"), none, -3, {0, none, "", false}},
      {"boundary inside", plain(0, 100, "boundary"), none, 50, {50, none, "", false}},
      {"fixed", plain(0, 100, "fixed", 7), none, 120, {7, none, "", false}},
      {"fixed without value", plain(0, 100, "fixed"), none, 120, {120, none, "", false}},
      {"latest", plain(0, 100, "latest"), 42, 120, {42, none, "", false}},
      {"latest without previous", plain(0, 100, "latest"), none, 120, {none, none, "", false}},
      {"discard", plain(0, 100, "discard"), 42, 120, {none, none, "", false}},
      {"unknown active", plain(0, 100, "Boundary"), none, 120, {120, none, "", false}},
      // Compared as decimals: 0.30000000000000004 lies above 0.3.
      {"decimal comparison", plain(0, 0.3, "boundary"), none, 0.1 + 0.2, {0.3, none, "", false}},
  });
}

// A reading is accepted as soon as one condition matches, and an empty list accepts it as well. A
// condition that can't be evaluated counts as no match, such as a delta without a previous value,
// a rate against a previous value of zero, or a range lacking a bound. If it is the only one, the
// reading is refused.
TEST(ConvertRange, ValidConditions) {
  // Accepts readings above 10, so 11 passes and 9 is refused. The label is set to show that a
  // "valid" method never reports it.
  auto greater10 = [](const char* active, const char* action = "", Opt fixed = none) {
    return method("valid", {cond("number", "greater", none, none, 10, false, "label")}, active, action, fixed);
  };
  check({
      {"valid value is saved", greater10("discard"), none, 11, {11, none, "", true}},
      {"invalid, discard", greater10("discard"), none, 9, {none, none, "", true}},
      {"invalid, save raw", greater10("discard", "save"), none, 9, {none, 9, "", true}},
      {"invalid, fixed", greater10("fixed", "", 1), none, 9, {1, none, "", true}},
      {"invalid, fixed without value", greater10("fixed"), none, 9, {none, none, "", true}},
      {"invalid, latest", greater10("latest"), 15, 9, {15, none, "", true}},
      {"invalid, latest without previous", greater10("latest"), none, 9, {9, none, "", true}},
      {"invalid, boundary without default", greater10("boundary"), none, 9, {none, none, "", true}},
      {"invalid, other active", greater10("other"), none, 9, {none, none, "", true}},
      {"empty list", method("valid", {}, "discard"), none, 9, {9, none, "", true}},
      {"delta skipped without previous",
       method("valid", {cond("delta", "less", none, none, 5)}, "discard"),
       none,
       103,
       {none, none, "", true}},
      {"delta within",
       method("valid", {cond("delta", "less", none, none, 5)}, "discard"),
       100,
       103,
       {103, none, "", true}},
      {"rate skipped on zero previous",
       method("valid", {cond("rate", "less", none, none, 5)}, "discard"),
       0,
       1,
       {none, none, "", true}},
      {"range needs both bounds",
       method("valid", {cond("number", "range", 0, none, none)}, "discard"),
       none,
       5,
       {none, none, "", true}},
      {"unknown mode never matches",
       method("valid", {cond("value", "greater", none, none, 0)}, "discard"),
       none,
       5,
       {none, none, "", true}},
      {"any match is enough",
       method("valid", {cond("number", "less", none, none, 0), cond("number", "range", 0, 10, none)}, "discard"),
       none,
       5,
       {5, none, "", true}},
      // The last default condition supplies the boundary.
      {"last default wins",
       method("valid", {cond("number", "greater", none, none, 100, true), cond("number", "less", none, none, 0, true)},
              "boundary"),
       none,
       50,
       {0, none, "", true}},
  });
}

// A refused reading is replaced by the nearest limit the default condition allows. A delta limit
// is added to the previous value: 100 with -5 to 5 gives 105 or 95. A rate limit is a percentage
// of it: 50 with 20 gives 50 + 50 * 20 / 100 = 60. Without a usable previous value the reading
// itself is published; without a usable limit, nothing is.
TEST(ConvertRange, BoundarySubstitutes) {
  auto withDefault = [](entity::RangeCondition c) {
    // The flag is required: the table above shows that "boundary" without a default condition
    // publishes nothing.
    c.DefaultCondition = true;
    return method("valid", {c}, "boundary");
  };
  check({
      {"number range above", withDefault(cond("number", "range", 0, 10, none)), none, 12, {10, none, "", true}},
      {"number range below", withDefault(cond("number", "range", 0, 10, none)), none, -1, {0, none, "", true}},
      {"number range missing bound",
       withDefault(cond("number", "range", 0, none, none)),
       none,
       -1,
       {none, none, "", true}},
      {"number greater", withDefault(cond("number", "greater", none, none, 10)), none, 5, {10, none, "", true}},
      {"number less", withDefault(cond("number", "less", none, none, 10)), none, 20, {10, none, "", true}},
      {"number greater missing value",
       withDefault(cond("number", "greater", 0, 1, none)),
       none,
       5,
       {none, none, "", true}},
      {"delta range above", withDefault(cond("delta", "range", -5, 5, none)), 100, 110, {105, none, "", true}},
      {"delta range below", withDefault(cond("delta", "range", -5, 5, none)), 100, 90, {95, none, "", true}},
      {"delta greater", withDefault(cond("delta", "greater", none, none, 5)), 100, 102, {105, none, "", true}},
      {"delta less", withDefault(cond("delta", "less", none, none, -5)), 100, 102, {95, none, "", true}},
      {"delta without previous", withDefault(cond("delta", "range", -5, 5, none)), none, 110, {110, none, "", true}},
      // Exact decimal sums: 0.1 + 0.2 is 0.3, not 0.30000000000000004.
      {"delta exact", withDefault(cond("delta", "range", -0.1, 0.2, none)), 0.1, 0.5, {0.3, none, "", true}},
      {"rate range above", withDefault(cond("rate", "range", -10, 10, none)), 100, 150, {110, none, "", true}},
      {"rate range below", withDefault(cond("rate", "range", -10, 10, none)), 100, 50, {90, none, "", true}},
      {"rate greater", withDefault(cond("rate", "greater", none, none, 20)), 50, 55, {60, none, "", true}},
      {"rate less", withDefault(cond("rate", "less", none, none, -20)), 50, 55, {40, none, "", true}},
      {"rate exact", withDefault(cond("rate", "range", -10, 10, none)), 0.1, 1, {0.11, none, "", true}},
      {"rate without previous", withDefault(cond("rate", "range", -10, 10, none)), none, 7, {7, none, "", true}},
      {"rate with zero previous", withDefault(cond("rate", "range", -10, 10, none)), 0, 7, {7, none, "", true}},
      {"unknown condition", withDefault(cond("number", "between", 0, 10, 5)), none, 7, {none, none, "", true}},
  });
}

// The logic is turned round: a matching condition refuses the reading, and an empty or skipped
// list lets it pass. The first match supplies the label, so 5 is labelled "a" although "b" matches
// too. There is no boundary substitute here, and the raw value is kept just for the action "save".
TEST(ConvertRange, InvalidConditions) {
  // Range limits are inclusive, so 0 to 0 matches exactly the reading 0. This also checks that
  // zero is treated as a value and not as absent.
  auto zero = [](const char* active, const char* action = "save", Opt fixed = none) {
    return method("invalid", {cond("number", "range", 0, 0, none, false, "zero")}, active, action, fixed);
  };
  check({
      {"label and raw value, discard", zero("discard"), none, 0, {none, 0, "zero", true}},
      {"no match", zero("discard"), none, 3, {3, none, "", true}},
      {"boundary publishes nothing", zero("boundary"), 5, 0, {none, 0, "zero", true}},
      {"raw value only when saved", zero("discard", "keep"), none, 0, {none, none, "zero", true}},
      {"fixed", zero("fixed", "", 9), none, 0, {9, none, "zero", true}},
      {"latest", zero("latest", ""), 4, 0, {4, none, "zero", true}},
      {"latest without previous", zero("latest", ""), none, 0, {0, none, "zero", true}},
      {"empty list", method("invalid", {}, "discard"), none, 3, {3, none, "", true}},
      {"first match labels",
       method("invalid",
              {cond("number", "less", none, none, 10, false, "a"), cond("number", "less", none, none, 20, true, "b")},
              "discard"),
       none,
       5,
       {none, none, "a", true}},
      {"skipped delta",
       method("invalid", {cond("delta", "greater", none, none, 1, false, "jump")}, "discard"),
       none,
       50,
       {50, none, "", true}},
      {"delta jump",
       method("invalid", {cond("delta", "greater", none, none, 1, false, "jump")}, "discard"),
       10,
       50,
       {none, none, "jump", true}},
  });
}

TEST(ConvertRange, EvaluatorsDirectly) {
  // The evaluators also stand alone: without a value they give nothing.
  auto r = method("valid", {cond("number", "greater", none, none, 10, false, "x")}, "discard");
  RangeResult none1 = conditions(r, D(1), std::nullopt);
  // The optionals are tested for presence, so even a published 0 would fail this check.
  EXPECT_FALSE(none1.newValue || none1.rawValue || none1.isSave);
  RangeResult none2 = invalidConditions(r, D(1), std::nullopt);
  EXPECT_FALSE(none2.newValue || none2.rawValue || none2.isSave);
  // Through Range a valid method never labels; the invalid evaluator would.
  auto inv = method("valid", {cond("number", "greater", none, none, 10, false, "x")}, "discard");
  inv.Method = "invalid";
  // The reading 11 exceeds 10, which for this evaluator means refused, and so the label is
  // reported.
  EXPECT_EQ(invalidConditions(inv, none, D(11)).invalidType, "x");
  // The same reading and the same condition, but the method "valid" sends it to the other
  // evaluator, where a match means accepted and the label stays empty.
  EXPECT_EQ(Range(r, none, D(11)).invalidType, "");
}

}  // namespace
}  // namespace convert
