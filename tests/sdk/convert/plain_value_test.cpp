// The plain-value shortcut against the decimal path it replaces: for a tag
// without scaling or range rules both must put the same bytes into the JSON.
#include "sdk/convert/plain_value.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "sdk/convert/convert_tag.h"
#include "sdk/core/format.h"
#include "sdk/core/json.h"

namespace convert {
namespace {

using core::Value;

// What publication writes for a numeric reading of a plain tag, the long way:
// exact decimal, Value, Range, the JSON float. "skip" when the reading is
// refused (NaN, infinities).
std::string viaDecimal(const Value& v) {
  auto raw = DecimalOf(v);
  if (!raw) return "skip";
  entity::Tag tag;
  // The qualified name is needed because the using declaration above makes plain Value mean the
  // reading type here. The tag has no range and there is no previous value, so Range should hand
  // the number through.
  RangeResult r = Range(tag.Range, std::nullopt, convert::Value(tag, *raw));
  // No expectation uses this marker and the shortcut can't produce it, so a reading withheld by
  // Range shows up as a mismatch.
  if (!r.newValue) return "none";
  std::string out;
  core::json::AppendFloat64(out, *r.newValue);
  return out;
}

// Must return the same "skip" marker as viaDecimal, since refusals are compared as text along with
// the numbers.
std::string viaShortcut(const Value& v) {
  auto d = PlainFloat64(v);
  if (!d) return "skip";
  std::string out;
  core::json::AppendFloat64(out, *d);
  return out;
}

template <typename T>
Value lim(bool max) {
  // For floating-point types min() is the smallest positive normal number, not the most negative
  // one. That is why the float table entry for the lowest value calls lowest() directly.
  return Value(max ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min());
}

// Each path is compared with a literal, not just with the other, so a mistake common to both is
// caught. The table sits on the places where output changes shape: integers past 2^53 lose
// exactness, exponents appear from 1e21 up and at 1e-7, and negative zero prints as 0. Thus the
// largest int64 becomes the double 2^63 and is written as 9223372036854776000.
TEST(PlainValue, EdgeValuesPublishAsTheDecimalPathDoes) {
  struct Case {
    const char* name;
    Value v;
    const char* want;
  };
  const float fInf = std::numeric_limits<float>::infinity();
  const double dInf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"int8 min", lim<int8_t>(false), "-128"},
      {"int8 max", lim<int8_t>(true), "127"},
      {"int16 min", lim<int16_t>(false), "-32768"},
      {"int16 max", lim<int16_t>(true), "32767"},
      {"int32 min", lim<int32_t>(false), "-2147483648"},
      {"int32 max", lim<int32_t>(true), "2147483647"},
      {"int64 min", lim<int64_t>(false), "-9223372036854776000"},
      {"int64 max", lim<int64_t>(true), "9223372036854776000"},
      {"int64 2^53+1 ties to even", Value(int64_t(9007199254740993)), "9007199254740992"},
      {"int64 2^53+3 ties to even", Value(int64_t(9007199254740995)), "9007199254740996"},
      {"uint8 max", lim<uint8_t>(true), "255"},
      {"uint16 max", lim<uint16_t>(true), "65535"},
      {"uint32 max", lim<uint32_t>(true), "4294967295"},
      {"uint64 max", lim<uint64_t>(true), "18446744073709552000"},
      {"uint64 2^63", Value(uint64_t(1) << 63), "9223372036854776000"},
      {"uint64 zero", lim<uint64_t>(false), "0"},
      {"float32 -0", Value(-0.0f), "0"},
      {"float32 0.1 as its digits", Value(0.1f), "0.1"},
      {"float32 1.1 as its digits", Value(1.1f), "1.1"},
      {"float32 pi", Value(3.14159265f), "3.1415927"},
      {"float32 2^24", Value(16777216.0f), "16777216"},
      {"float32 above 2^24", Value(16777218.0f), "16777218"},
      {"float32 max", lim<float>(true), "3.4028235e+38"},
      {"float32 lowest", Value(std::numeric_limits<float>::lowest()), "-3.4028235e+38"},
      {"float32 min normal", lim<float>(false), "1.1754944e-38"},
      {"float32 min subnormal", Value(std::numeric_limits<float>::denorm_min()), "1e-45"},
      {"float32 subnormal", Value(std::bit_cast<float>(uint32_t(0x00400001))), "5.877473e-39"},
      {"float32 1e21", Value(1e21f), "1e+21"},
      {"float32 1e-7", Value(1e-7f), "1e-7"},
      {"float32 1e-6", Value(1e-6f), "0.000001"},
      {"float32 NaN", Value(std::numeric_limits<float>::quiet_NaN()), "skip"},
      {"float32 +Inf", Value(fInf), "skip"},
      {"float32 -Inf", Value(-fInf), "skip"},
      {"float64 -0", Value(-0.0), "0"},
      {"float64 0.1+0.2", Value(0.1 + 0.2), "0.30000000000000004"},
      {"float64 2^53", Value(9007199254740992.0), "9007199254740992"},
      {"float64 2^53+2", Value(9007199254740994.0), "9007199254740994"},
      {"float64 max", lim<double>(true), "1.7976931348623157e+308"},
      {"float64 min normal", lim<double>(false), "2.2250738585072014e-308"},
      {"float64 min subnormal", Value(std::numeric_limits<double>::denorm_min()), "5e-324"},
      {"float64 negative subnormal", Value(-std::numeric_limits<double>::denorm_min() * 3), "-1.5e-323"},
      {"float64 1e21", Value(1e21), "1e+21"},
      {"float64 below 1e21", Value(999999999999999900000.0), "999999999999999900000"},
      {"float64 1e-7", Value(1e-7), "1e-7"},
      {"float64 1e-6", Value(1e-6), "0.000001"},
      {"float64 NaN", Value(std::nan("")), "skip"},
      {"float64 +Inf", Value(dInf), "skip"},
      {"float64 -Inf", Value(-dInf), "skip"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(viaDecimal(c.v), c.want) << c.name;
    EXPECT_EQ(viaShortcut(c.v), c.want) << c.name;
  }
}

TEST(PlainValue, OnlyNumericKindsHaveOne) {
  // Nothing is coerced: true is not 1, the text 12 is not parsed, and a pointer to a numeric value
  // is not followed.
  for (const Value& v : {Value(), Value(true), Value("12"), Value(core::Bytes{1}), Value(core::Map{}),
                         Value(std::make_shared<Value>(Value(1.0)))}) {
    EXPECT_FALSE(PlainFloat64(v)) << v.type_name();
    EXPECT_FALSE(DecimalOf(v)) << v.type_name();
  }
}

TEST(PlainValue, PlainMeansNothingToApply) {
  entity::Tag t;
  EXPECT_TRUE(IsPlain(t));
  // Starts from a fresh tag for each setter, so exactly one rule is present and a missed field
  // can't hide behind another.
  auto with = [](auto set) {
    entity::Tag x;
    set(x);
    return IsPlain(x);
  };
  // Presence counts, not effect. An empty TagValue or Range and a multiplier of 1 still make the
  // tag non-plain, and Fixed = 0 is a real rule that rounds to whole numbers.
  EXPECT_FALSE(with([](entity::Tag& x) { x.TagValue = entity::TagValue{}; }));
  EXPECT_FALSE(with([](entity::Tag& x) { x.Fixed = 0; }));
  EXPECT_FALSE(with([](entity::Tag& x) { x.Mod = 1.0; }));
  EXPECT_FALSE(with([](entity::Tag& x) { x.Range = entity::Range{}; }));
}

// Random bit patterns of every numeric kind, floats also drawn around the
// magnitudes readings have, where the shortest digits are longest.
TEST(PlainValue, RandomBitPatternsPublishAsTheDecimalPathDoes) {
  // A fixed seed makes the engine give the same bit patterns on every run, so a failing iteration
  // can be reproduced. The numbers the two distributions derive from it may differ between
  // standard libraries.
  std::mt19937_64 rng(20261215);
  constexpr int kIterations = 200000;
  // Raw bit patterns spread doubles evenly over all binary exponents, so few land near ordinary
  // magnitudes. A factor between -1 and 1 times a power of ten from -40 to 40 fills that gap.
  std::uniform_real_distribution<double> mantissa(-1, 1);
  std::uniform_int_distribution<int> exponent(-40, 40);
  auto check = [](const Value& v) {
    std::string want = viaDecimal(v);
    std::string got = viaShortcut(v);
    // Records the type, the reading and both texts without stopping; the returned flag lets the
    // loop decide when to end.
    if (want != got)
      ADD_FAILURE() << v.type_name() << " " << core::FormatV(v) << ": decimal " << want << ", shortcut " << got;
    return want == got;
  };
  for (int i = 0; i < kIterations; ++i) {
    uint64_t bits = rng();
    // One 64-bit draw serves all ten kinds: narrower integers take its low bits, and the float and
    // double reinterpret the bits unchanged. That includes NaN and infinity patterns, about 1 in
    // 256 for floats, where both paths must say "skip". The && chain stops at the first mismatch.
    bool ok = check(Value(int8_t(bits))) && check(Value(int16_t(bits))) && check(Value(int32_t(bits))) &&
              check(Value(int64_t(bits))) && check(Value(uint8_t(bits))) && check(Value(uint16_t(bits))) &&
              check(Value(uint32_t(bits))) && check(Value(uint64_t(bits))) &&
              check(Value(std::bit_cast<float>(uint32_t(bits)))) && check(Value(std::bit_cast<double>(bits)));
    double typical = mantissa(rng) * std::pow(10.0, exponent(rng));
    ok = ok && check(Value(typical)) && check(Value(float(typical)));
    // Ends the test at the first bad iteration; otherwise one systematic difference could print a
    // failure for each of the 200000 rounds.
    ASSERT_TRUE(ok) << "iteration " << i;
  }
}

}  // namespace
}  // namespace convert
