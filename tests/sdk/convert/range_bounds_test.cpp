/*
 * Checks the decimal copies of a range's bounds that are prepared ahead of time and passed to
 * Range by pointer. One test looks at the converted numbers, one at BuiltFrom, which tells whether
 * a copy still belongs to a given range, and one compares Range with and without the copy. They
 * share one sample range and alter fresh copies of it.
 */
#include "sdk/convert/range_bounds.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sdk/convert/convert_tag.h"

namespace convert {
namespace {

// Has both plain bounds, a condition with a minimum and maximum, and one with a single value, so
// each kind of bound appears both set and absent.
entity::Range sample() {
  return entity::Range{"valid",
                       0.5,
                       100.25,
                       {entity::RangeCondition{"number", "range", -1.5, 2.5, std::nullopt, false, ""},
                        entity::RangeCondition{"delta", "greater", std::nullopt, std::nullopt, 0.1, true, ""}},
                       "boundary",
                       std::nullopt,
                       ""};
}

TEST(RangeBounds, ConvertsEveryBound) {
  RangeBounds b(sample());
  // The expected decimals are given as a coefficient and a power of ten: 5 and -1 make 0.5, 10025
  // and -2 make 100.25.
  EXPECT_EQ(b.minValue, Decimal(5, -1));
  EXPECT_EQ(b.maxValue, Decimal(10025, -2));
  ASSERT_EQ(b.conditions.size(), 2u);
  EXPECT_EQ(b.conditions[0].minValue, Decimal(-15, -1));
  EXPECT_EQ(b.conditions[0].maxValue, Decimal(25, -1));
  EXPECT_FALSE(b.conditions[0].value);
  EXPECT_EQ(b.conditions[1].value, Decimal(1, -1));  // shortest digits, not 0.1000000000000000055...
  // NaN has no decimal: the bound counts as absent.
  entity::Range r = sample();
  r.MinValue = std::nan("");
  EXPECT_FALSE(RangeBounds(r).minValue);
}

// Just the numbers and their positions matter, so changing Active or a condition's mode keeps the
// match. An absent bound differs from 0, and moving a minimum to the other condition counts as a
// change.
TEST(RangeBounds, BuiltFromExactlyTheSameBounds) {
  const RangeBounds b(sample());
  struct Case {
    const char* name;
    void (*change)(entity::Range&);
    bool same;
  };
  const Case cases[] = {
      {"unchanged", [](entity::Range&) {}, true},
      {"texts do not matter",
       [](entity::Range& r) {
         r.Active = "fixed";
         r.Conditions[0].Mode = "rate";
       },
       true},
      {"range minimum", [](entity::Range& r) { r.MinValue = 0.25; }, false},
      {"range maximum removed", [](entity::Range& r) { r.MaxValue.reset(); }, false},
      {"condition bound", [](entity::Range& r) { r.Conditions[1].Value = 0.2; }, false},
      {"condition bound added", [](entity::Range& r) { r.Conditions[0].Value = 0.0; }, false},
      {"condition removed", [](entity::Range& r) { r.Conditions.pop_back(); }, false},
      {"condition added", [](entity::Range& r) { r.Conditions.push_back({}); }, false},
      {"bounds swapped between conditions",
       [](entity::Range& r) { std::swap(r.Conditions[0].MinValue, r.Conditions[1].MinValue); }, false},
      {"zero against negative zero", [](entity::Range& r) { r.Conditions[0].MinValue = -0.0; }, false},
  };
  for (const auto& c : cases) {
    entity::Range r = sample();
    c.change(r);
    EXPECT_EQ(b.BuiltFrom(r), c.same) << c.name;
  }
  entity::Range nan = sample();
  nan.MinValue = std::nan("");
  // NaN is unequal to itself, so comparing bounds with plain == would make such a range never
  // match its own copy.
  EXPECT_TRUE(RangeBounds(nan).BuiltFrom(nan));
  entity::Range zero = sample();
  zero.Conditions[0].MinValue = 0.0;
  EXPECT_FALSE(RangeBounds(zero).BuiltFrom(sample()));
}

// The converted bounds decide exactly as the range converted on the spot.
TEST(RangeBounds, RangeWithBoundsDecidesAsWithout) {
  const entity::Range r = sample();
  const RangeBounds b(r);
  for (double x : {-3.0, 0.5, 1.0, 2.5, 2.6, 50.0, 100.25, 120.0}) {
    // With both plain bounds set, these decide and the conditions are not consulted.
    for (std::optional<Decimal> pre : {std::optional<Decimal>(), std::optional<Decimal>(Decimal(1))}) {
      auto raw = Decimal::FromFloat64(x);
      RangeResult want = Range(r, pre, raw);
      RangeResult got = Range(r, &b, pre, raw);
      EXPECT_EQ(got.newValue, want.newValue) << x;
      EXPECT_EQ(got.rawValue, want.rawValue) << x;
      EXPECT_EQ(got.isSave, want.isSave) << x;
    }
  }
  // Removing one plain bound hands the decision to the conditions, and the bounds must be
  // converted again to match. With previous value 2, the reading 2.6 misses -1.5 to 2.5 but passes
  // as a delta of 0.6, above 0.1.
  entity::Range methodOnly = r;
  methodOnly.MinValue.reset();
  const RangeBounds mb(methodOnly);
  for (double x : {-3.0, 0.0, 2.0, 2.6}) {
    auto raw = Decimal::FromFloat64(x);
    RangeResult want = Range(methodOnly, Decimal(2), raw);
    RangeResult got = Range(methodOnly, &mb, Decimal(2), raw);
    EXPECT_EQ(got.newValue, want.newValue) << x;
    EXPECT_EQ(got.isSave, want.isSave) << x;
  }
}

}  // namespace
}  // namespace convert
