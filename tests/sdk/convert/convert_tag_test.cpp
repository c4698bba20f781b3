/*
 * Feeds raw readings through Value and compares the resulting decimal text, so scaling, rounding
 * and the multiplier are pinned to exact digits. Two builders make tags with just scaling or just
 * rounding rules; a table runs these one case at a time, and two further tests chain the steps and
 * try infinite and NaN settings.
 */
#include <gtest/gtest.h>

#include "sdk/convert/convert_tag.h"

namespace convert {
namespace {

using Opt = std::optional<double>;

Decimal D(std::string_view text) { return Decimal::Parse(text).value(); }

// Arguments come raw span first, while the TagValue initialiser takes the value span first, so the
// order is swapped here. Mixing them up would still compile, as all four have the same type.
entity::Tag scaled(Opt minRaw, Opt maxRaw, Opt minValue, Opt maxValue) {
  entity::Tag t;
  t.ID = "t";
  t.TagValue = entity::TagValue{minValue, maxValue, minRaw, maxRaw};
  return t;
}

entity::Tag rounded(std::optional<int32_t> fixed, Opt mod) {
  entity::Tag t;
  t.ID = "t";
  t.Fixed = fixed;
  t.Mod = mod;
  return t;
}

struct ValueCase {
  const char* name;
  entity::Tag tag;
  const char* raw;
  const char* want;
};

// With four bounds, the offset case works out as (12 - 4) / (20 - 4) = 0.5, then 0.5 * 200 - 50 =
// 50. If a bound is missing or the raw bounds are equal, there is no slope and the reading is just
// clamped to the raw bounds present.
TEST(ConvertValue, ScalingClampingRoundingAndMultiplier) {
  const std::vector<ValueCase> cases = {
      {"no rules", entity::Tag{}, "123.456", "123.456"},
      {"midpoint", scaled(0, 27648, 0, 100), "13824", "50"},
      {"top", scaled(0, 27648, 0, 100), "27648", "100"},
      {"bottom", scaled(0, 27648, 0, 100), "0", "0"},
      // Outside the raw span the value extrapolates; the quotient keeps 16 places.
      {"extrapolated", scaled(0, 27648, 0, 100), "30000", "108.50694444444444"},
      {"offset span", scaled(4, 20, -50, 150), "12", "50"},
      {"third", scaled(0, 3, 0, 1), "1", "0.3333333333333333"},
      {"partial bounds, below", scaled(0, 100, std::nullopt, std::nullopt), "-5", "0"},
      {"partial bounds, above", scaled(0, 100, std::nullopt, std::nullopt), "150", "100"},
      {"partial bounds, inside", scaled(0, 100, std::nullopt, std::nullopt), "42.5", "42.5"},
      {"only min raw", scaled(10, std::nullopt, 0, 100), "3", "10"},
      {"only max raw", scaled(std::nullopt, 10, 0, 100), "30", "10"},
      {"equal raw bounds clamp", scaled(10, 10, 0, 100), "5", "10"},
      {"equal raw bounds clamp above", scaled(10, 10, 0, 100), "20", "10"},
      {"fixed 0 half up", rounded(0, std::nullopt), "2.5", "3"},
      {"fixed 0 half down", rounded(0, std::nullopt), "-2.5", "-3"},
      {"fixed 2", rounded(2, std::nullopt), "2.345", "2.35"},
      {"fixed 2 negative", rounded(2, std::nullopt), "-2.345", "-2.35"},
      {"fixed 2 below half", rounded(2, std::nullopt), "2.3449", "2.34"},
      {"fixed -1", rounded(-1, std::nullopt), "545", "550"},
      {"fixed then mod", rounded(1, 0.1), "12.34", "1.23"},
      {"mod only", rounded(std::nullopt, 0.5), "3", "1.5"},
      {"mod is exact", rounded(std::nullopt, 0.1), "3", "0.3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Value(c.tag, D(c.raw)).String(), c.want) << c.name;
  }
}

TEST(ConvertValue, AllStepsTogether) {
  entity::Tag t = scaled(0, 27648, 0, 100);
  t.Fixed = 1;
  t.Mod = 10;
  // 30000 → 108.5069… → 108.5 → 1085
  EXPECT_EQ(Value(t, Decimal(30000)).String(), "1085");
  EXPECT_EQ(Value(t, Decimal(30000)).Float64(), 1085.0);
}

// Dropping the infinite maximum leaves the lower raw bound 0 alone, so 500 passes unscaled; a NaN
// multiplier is skipped.
TEST(ConvertValue, NonFiniteBoundsCountAsAbsent) {
  entity::Tag t = scaled(0, std::numeric_limits<double>::infinity(), 0, 100);
  EXPECT_EQ(Value(t, Decimal(500)).String(), "500");
  entity::Tag m = rounded(std::nullopt, std::nan(""));
  EXPECT_EQ(Value(m, Decimal(7)).String(), "7");
}

}  // namespace
}  // namespace convert
