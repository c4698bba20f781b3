/*
 * Checks Decimal from construction to output: parsing text, converting integers and floats, exact
 * arithmetic, rounding, ordering and the way back to double. Most tests walk a table of texts,
 * build operands through the helper D and compare the printed result, which makes the normalised
 * form part of what is checked. Many inputs sit around the signed 64-bit limit, where a value
 * moves between a compact form and the one reported by IsBig. Results have to be the same on both
 * sides of that limit.
 */
#include "sdk/convert/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace convert {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Reports unreadable text as a test failure but goes on with zero, because a fatal ASSERT can't be
// used in a function that returns a value.
Decimal D(std::string_view text) {
  auto d = Decimal::Parse(text);
  EXPECT_TRUE(d.ok()) << text;
  return d.ok() ? d.value() : Decimal();
}

// Printing normalises: trailing zeros after the point go, exponents are written out, and negative
// zero loses its sign. Digits beyond 64 bits must survive unrounded.
TEST(DecimalParse, TextRoundTrip) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto c : std::initializer_list<Case>{{"0", "0"},
                                            {"-0", "0"},
                                            {"12.50", "12.5"},
                                            {"-0.001", "-0.001"},
                                            {"1e3", "1000"},
                                            {"+1.5E-3", "0.0015"},
                                            {".5", "0.5"},
                                            {"7.", "7"},
                                            {"123456789012345678901234567890", "123456789012345678901234567890"},
                                            {"-1234567890.12345678901234567890", "-1234567890.1234567890123456789"}}) {
    EXPECT_EQ(D(c.in).String(), c.out) << c.in;
  }
}

// The last entry is well formed but its exponent is too large. The limit lies somewhere above 400,
// since DecimalToFloat needs 1e400 to parse.
TEST(DecimalParse, RejectsMalformedText) {
  for (const char* in : {"", "abc", "1e", "--1", ".", "1.2.3", "1e+", " 1", "1 ", "0x10", "1e999999"}) {
    EXPECT_FALSE(Decimal::Parse(in).ok()) << in;
  }
}

// A double is turned into the fewest digits that identify it, then padded with zeros. 2^64 is
// exactly 18446744073709551616, yet prints as 18446744073709552000 because 17 digits are enough to
// single it out.
TEST(DecimalFromNumber, FloatsTakeTheirShortestDigits) {
  EXPECT_EQ(Decimal::FromFloat64(0.1)->String(), "0.1");
  EXPECT_EQ(Decimal::FromFloat64(0.1 + 0.2)->String(), "0.30000000000000004");
  EXPECT_EQ(Decimal::FromFloat64(1e-7)->String(), "0.0000001");
  EXPECT_EQ(Decimal::FromFloat64(-2.5e20)->String(), "-250000000000000000000");
  EXPECT_EQ(Decimal::FromFloat64(1.8446744073709552e19)->String(), "18446744073709552000");
  // Integral values: exact up to 2^53, shortest digits beyond.
  EXPECT_EQ(Decimal::FromFloat64(27648.0)->String(), "27648");
  EXPECT_EQ(Decimal::FromFloat64(-0.0)->String(), "0");
  EXPECT_EQ(Decimal::FromFloat64(-9007199254740992.0)->String(), "-9007199254740992");
  EXPECT_EQ(Decimal::FromFloat64(1e22)->String(), "10000000000000000000000");
  EXPECT_EQ(Decimal::FromFloat32(16777216.0f)->String(), "16777216");
  EXPECT_EQ(Decimal::FromFloat32(3e10f)->String(), "30000000000");
  // The 32-bit float nearest 0.1 is 0.100000001490116...; its own shortest form is 0.1.
  EXPECT_EQ(Decimal::FromFloat32(0.1f)->String(), "0.1");
  // Widening first changes the answer: doubles lie much closer together than floats, so more
  // digits are needed to name the same number. A float reading therefore has to go through
  // FromFloat32.
  EXPECT_EQ(Decimal::FromFloat64(double(0.1f))->String(), "0.10000000149011612");
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(Decimal::FromFloat64(bad).has_value());
    EXPECT_FALSE(Decimal::FromFloat32(float(bad)).has_value());
  }
}

TEST(DecimalFromNumber, EveryIntegerKindIsExact) {
  EXPECT_EQ(Decimal(int8_t(-128)).String(), "-128");
  EXPECT_EQ(Decimal(uint8_t(255)).String(), "255");
  EXPECT_EQ(Decimal(int16_t(-32768)).String(), "-32768");
  EXPECT_EQ(Decimal(uint16_t(65535)).String(), "65535");
  // Written as a subtraction because the literal 2147483648 does not fit a 32-bit int.
  EXPECT_EQ(Decimal(int32_t(-2147483647 - 1)).String(), "-2147483648");
  EXPECT_EQ(Decimal(uint32_t(4294967295u)).String(), "4294967295");
  EXPECT_EQ(Decimal(kMin).String(), "-9223372036854775808");
  EXPECT_FALSE(Decimal(kMax).IsBig());
  Decimal umax(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(umax.String(), "18446744073709551615");
  EXPECT_TRUE(umax.IsBig());
  // The form depends on the magnitude, not on the source type: an unsigned value up to kMax stays
  // compact.
  EXPECT_FALSE(Decimal(uint64_t(kMax)).IsBig());
}

// The operands are chosen to overflow 64-bit intermediates. 3037000500 squared is
// 9223372037000250000, just past kMax, and adding 1e-30 to 1e30 needs 61 digits. The product
// ending in exactly kMax shows that a result at the limit is kept whole.
TEST(DecimalArithmetic, AddSubMulAreExact) {
  struct Case {
    const char* a;
    char op;
    const char* b;
    const char* want;
  };
  for (auto c : std::initializer_list<Case>{
           {"0.1", '+', "0.2", "0.3"},
           {"1.005", '-', "2", "-0.995"},
           {"-1.5", '*', "0.2", "-0.3"},
           {"1e-30", '+', "1e30", "1000000000000000000000000000000.000000000000000000000000000001"},
           {"123456789.123", '*', "0", "0"},
           {"0", '-', "7.5", "-7.5"},
           // Across the 64-bit limit in both directions.
           {"9223372036854775807", '+', "1", "9223372036854775808"},
           {"-9223372036854775808", '-', "1", "-9223372036854775809"},
           {"3037000500", '*', "3037000500", "9223372037000250000"},
           {"92233720368547758.07", '*', "100", "9223372036854775807"},
       }) {
    Decimal a = D(c.a), b = D(c.b);
    // Any operator other than plus or minus in the table means multiplication.
    Decimal got = c.op == '+' ? a + b : c.op == '-' ? a - b : a * b;
    EXPECT_EQ(got.String(), c.want) << c.a << c.op << c.b;
  }
}

// Crossing the limit must not be one-way: kMax + 1 needs the big form, and taking 1 off again has
// to give back the compact one, equal to the original.
TEST(DecimalArithmetic, ResultsReturnToTheFastFormWhenTheyFit) {
  Decimal over = Decimal(kMax) + Decimal(1);
  EXPECT_TRUE(over.IsBig());
  Decimal back = over - Decimal(1);
  EXPECT_FALSE(back.IsBig());
  EXPECT_EQ(back, Decimal(kMax));
  // The negated minimum is 2^63, one more than kMax, so a plain 64-bit negation would overflow.
  EXPECT_TRUE((-Decimal(kMin)).IsBig());
  EXPECT_EQ((-Decimal(kMin)).String(), "9223372036854775808");
  Decimal product = Decimal(kMax) * Decimal(kMax);
  EXPECT_EQ(product.String(), "85070591730234615847396907784232501249");
  EXPECT_FALSE(product.Div(Decimal(kMax)).value().IsBig());
  EXPECT_EQ(product.Div(Decimal(kMax)).value(), Decimal(kMax));
}

// The cut falls after the 16th decimal place. 5e-17 is exactly half a unit there and rounds away
// from zero to 1e-16, while 4.999e-17 drops to 0. The sign follows the quotient, whichever operand
// is negative.
TEST(DecimalArithmetic, DivisionRoundsToSixteenPlacesHalfAwayFromZero) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  };
  for (auto c : std::initializer_list<Case>{
           {"1", "3", "0.3333333333333333"},
           {"2", "3", "0.6666666666666667"},
           {"-2", "3", "-0.6666666666666667"},
           {"2", "-3", "-0.6666666666666667"},
           {"13824", "27648", "0.5"},
           {"0.00000000000000005", "1", "0.0000000000000001"},
           {"-0.00000000000000005", "1", "-0.0000000000000001"},
           {"0.00000000000000004999", "1", "0"},
           {"1", "1e-30", "1000000000000000000000000000000"},
           {"1e-30", "7", "0"},
           {"18446744073709551615", "7", "2635249153387078802.1428571428571429"},
           {"0", "5", "0"},
       }) {
    auto q = D(c.a).Div(D(c.b));
    // Fatal on purpose, since the next line reads through the result and there is no quotient if
    // the division failed.
    ASSERT_TRUE(q.ok()) << c.a << "/" << c.b;
    EXPECT_EQ(q->String(), c.want) << c.a << "/" << c.b;
  }
  // Division by zero comes back as a failed result, for compact and big dividends alike; 0.000
  // counts as zero too.
  EXPECT_FALSE(Decimal(1).Div(Decimal()).ok());
  EXPECT_FALSE(Decimal(std::numeric_limits<uint64_t>::max()).Div(D("0.000")).ok());
}

// Rounding happens once, from the full value: 2.3449 gives 2.34, whereas going digit by digit
// would pass through 2.345 and end at 2.35. Negative places round to tens and beyond, so 5 at -1
// becomes 10 and 4 becomes 0. Dropping 19 digits from 0.9223372036854775807 involves 10^19, which
// no longer fits a signed 64-bit integer.
TEST(DecimalRound, HalfAwayFromZeroAtAnyPlace) {
  struct Case {
    const char* in;
    int32_t places;
    const char* want;
  };
  for (auto c : std::initializer_list<Case>{
           {"2.345", 2, "2.35"},
           {"-2.345", 2, "-2.35"},
           {"2.3449", 2, "2.34"},
           {"2.5", 0, "3"},
           {"-2.5", 0, "-3"},
           {"0.49", 0, "0"},
           {"545", -1, "550"},
           {"544", -1, "540"},
           {"-545", -1, "-550"},
           {"4", -1, "0"},
           {"5", -1, "10"},
           {"12.34", 5, "12.34"},
           {"0.9223372036854775807", 0, "1"},
           {"0.4", 0, "0"},
           {"0.0000000000000000000000005", 0, "0"},
           {"0.9999999999999999999999999", 0, "1"},
           {"18446744073709551615", -1, "18446744073709551620"},
           {"1844674407370955161.5", 0, "1844674407370955162"},
           {"-1844674407370955161.49", 0, "-1844674407370955161"},
       }) {
    EXPECT_EQ(D(c.in).Round(c.places).String(), c.want) << c.in << " @" << c.places;
  }
  // Extreme place counts from a configuration stay cheap.
  Decimal umax(std::numeric_limits<uint64_t>::max());
  // The smallest int32 has no positive counterpart, so the place count can't simply be negated in
  // 32 bits.
  EXPECT_TRUE(umax.Round(std::numeric_limits<int32_t>::min()).IsZero());
  EXPECT_EQ(umax.Round(-20).String(), "0");
  // umax is about 1.8e19. At -19 the unit is 1e19 and 1.8 units round to 2; at -20, half a unit is
  // already 5e19, so the result is 0.
  EXPECT_EQ(umax.Round(-19).String(), "20000000000000000000");
  EXPECT_EQ(umax.Round(std::numeric_limits<int32_t>::max()), umax);
  EXPECT_TRUE(Decimal(kMax).Round(std::numeric_limits<int32_t>::min()).IsZero());
}

// Digits alone can't decide the order: 1e21 has a single significant digit, yet is greater than a
// value with 23 nines. Exponents have to be brought into line first.
TEST(DecimalCompare, OrdersAcrossExponentsAndForms) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  for (auto c : std::initializer_list<Case>{
           {"0.1", "0.10", 0},
           {"-1", "0", -1},
           {"0", "-0.0001", 1},
           {"1e30", "1e-30", 1},
           {"-1e30", "-1e-30", -1},
           {"18446744073709551615", "18446744073709551614", 1},
           {"-18446744073709551615", "1", -1},
           {"9223372036854775808", "9223372036854775807", 1},
           {"100", "1e2", 0},
           {"1000000000000000000000", "999999999999999999999.99", 1},
       }) {
    EXPECT_EQ(D(c.a).Cmp(D(c.b)), c.want) << c.a << " vs " << c.b;
    // Swapping the operands must flip the sign, which also exercises mixed compact and big pairs
    // from both sides.
    EXPECT_EQ(D(c.b).Cmp(D(c.a)), -c.want) << c.b << " vs " << c.a;
  }
  EXPECT_TRUE(D("1.5") < D("2"));
  EXPECT_TRUE(D("2.50") == D("2.5"));
}

// 9007199254740993 lies midway between the doubles ending in 992 and 994 and goes to 992, whose
// last mantissa bit is even; 995 goes up to 996 for the same reason. Too large a magnitude gives
// infinity, too small a one gives zero.
TEST(DecimalToFloat, NearestDouble) {
  struct Case {
    const char* in;
    double want;
  };
  for (auto c : std::initializer_list<Case>{
           {"0.1", 0.1},
           {"0.1000000000000000055511151231257827", 0.1},
           {"18446744073709551615", 18446744073709551616.0},
           {"9007199254740993", 9007199254740992.0},  // tie: to even
           {"9007199254740995", 9007199254740996.0},
           {"123456789e-30", 123456789e-30},
           {"-2.5", -2.5},
           {"1e400", std::numeric_limits<double>::infinity()},
           {"-1e400", -std::numeric_limits<double>::infinity()},
           {"1e-400", 0.0},
           {"4.9406564584124654e-324", 4.9406564584124654e-324},
       }) {
    EXPECT_EQ(D(c.in).Float64(), c.want) << c.in;
  }
  // Equality can't tell -0.0 from 0.0, so the sign kept on underflow needs its own check.
  EXPECT_TRUE(std::signbit(D("-1e-400").Float64()));
}

TEST(DecimalToFloat, ShortestDigitsReadBackExactly) {
  for (double v : {0.1, 1.0 / 3, 2.0 / 3, 1e-300, 5e-324, 1.7976931348623157e308, -123.456, 27648.0, 0.3}) {
    EXPECT_EQ(Decimal::FromFloat64(v)->Float64(), v) << v;
  }
  // A float's shortest digits identify it among floats only. For 0.1f the decimal is 0.1, whose
  // nearest double is not the widened float, so the result has to be narrowed before comparing.
  for (float v : {0.1f, 3.4028235e38f, 1e-45f, 12.34f}) {
    EXPECT_EQ(float(Decimal::FromFloat32(v)->Float64()), v) << v;
  }
}

}  // namespace
}  // namespace convert
