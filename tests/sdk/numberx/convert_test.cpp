/*
 * Pins the conversions of a dynamically typed value to text, float, integer and 0/1 boolean,
 * together with the exact error texts. The four getters are tested first, each with a table of
 * inputs and results. GetValueByType is tested last, because it chooses among those conversions by
 * a field type, or by the value's own kind when the type is not a known one. It also follows a
 * reference one level, which GetString refuses to do.
 */
#include "sdk/numberx/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace numberx {
namespace {

using core::Value;

// Serves as the edge case in several tables: as text it keeps all 20 digits, as a double it rounds
// up to 1.8446744073709552e19, and as int64 it wraps to -1.
constexpr uint64_t kUmax = std::numeric_limits<uint64_t>::max();
// The message for values that cannot be normalised. It is compared in full, so a change to the
// list of kinds in the text breaks the failure tests.
const char* const kUnsupportedKind =
    "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, float64, string, bool";

// Wraps a value in a shared pointer and that pointer in a new value, giving one level of
// reference. Nesting the call gives two levels, which GetValueByType rejects.
Value refTo(Value v) { return Value(std::make_shared<Value>(std::move(v))); }

// Names match exactly and with case: "Float" and "INTEGER" are as unknown as the empty name.
TEST(FieldTypeTest, StringNamesOnlyTheFourKinds) {
  for (const char* known : {"string", "boolean", "integer", "float"}) {
    EXPECT_EQ(FieldType(known).String(), known);
  }
  for (const char* other : {"Float", "", "double", "INTEGER"}) {
    EXPECT_EQ(FieldType(other).String(), "UNKNOWN") << other;
  }
  const FieldType& ref = kFloat;
  EXPECT_EQ(ref.String(), kFloat.String());
}

// Integers print in full, booleans as 1 or 0. Floats depend on their width: 0.1f is widened first
// and shows its 64-bit digits, while the double 0.1 + 0.2 is shortened to 32-bit precision and
// prints "0.3".
TEST(GetStringTest, ByKind) {
  struct Case {
    Value in;
    const char* want;
  };
  // Shortening to 32 bits loses digits above about seven: 123456789.0 prints as "123456790". A
  // double such as 1e39, beyond the largest 32-bit float, would become infinite that way, hence
  // the separate rule for such values.
  for (const auto& c : std::initializer_list<Case>{
           {Value("abc"), "abc"},
           {Value(int8_t(-8)), "-8"},
           {Value(int64_t(std::numeric_limits<int64_t>::min())), "-9223372036854775808"},
           {Value(uint64_t(kUmax)), "18446744073709551615"},
           {Value(uint16_t(65535)), "65535"},
           {Value(true), "1"},
           {Value(false), "0"},
           // A 32-bit float is widened: the digits of the 64-bit value.
           {Value(0.1f), "0.10000000149011612"},
           {Value(2.5f), "2.5"},
           // A 64-bit float prints at 32-bit precision, never in exponent form.
           {Value(0.1 + 0.2), "0.3"},
           {Value(123456789.0), "123456790"},
           {Value(1e-7), "0.0000001"},
           {Value(-1.5e21), "-1500000000000000000000"},
           {Value(50.0), "50"},
           // Outside the 32-bit range the 64-bit digits are kept.
           {Value(1e39), "1000000000000000000000000000000000000000"},
           {Value(-2.5e-50), "-0.000000000000000000000000000000000000000000000000025"},
           {Value(-0.0), "-0"},
           {Value(std::nan("")), "NaN"},
           {Value(-std::numeric_limits<double>::infinity()), "-Inf"},
       }) {
    auto s = GetString(c.in);
    ASSERT_TRUE(s.ok()) << c.want;
    EXPECT_EQ(*s, c.want);
  }
  // The reference points at a float that would convert by itself, yet GetString does not look
  // through it. Callers with references go through GetValueByType.
  for (const Value& bad :
       {Value(), Value(core::Bytes{1}), Value(core::Map{}), Value(core::List{}), refTo(Value(1.0))}) {
    auto s = GetString(bad);
    ASSERT_FALSE(s.ok()) << bad.type_name();
    EXPECT_EQ(s.error().Message(), "不能转字符串,数据类型未知或错误");
  }
}

// Text is parsed as a whole number or fraction with optional sign and exponent, and the infinity
// spellings count as numbers. Underflow is not an error: "1e-400" gives 0, whereas the overflowing
// "1e999" in the failure table is refused.
TEST(GetFloatTest, ByKind) {
  struct Case {
    Value in;
    double want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {Value(int16_t(-7)), -7.0},
           {Value(uint64_t(kUmax)), 1.8446744073709552e19},
           {Value(0.1f), double(0.1f)},
           {Value(2.25), 2.25},
           {Value(true), 1.0},
           {Value("-1.5e3"), -1500.0},
           {Value("+.5"), 0.5},
           {Value("Inf"), std::numeric_limits<double>::infinity()},
           {Value("-infinity"), -std::numeric_limits<double>::infinity()},
           {Value("1e-400"), 0.0},
       }) {
    auto f = GetFloat(c.in);
    ASSERT_TRUE(f.ok()) << c.in.type_name();
    EXPECT_EQ(*f, c.want);
  }
  // NaN differs from itself, so an equality check in the table above would fail on it; it needs
  // isnan.
  auto nan = GetFloat(Value("NaN"));
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(*nan));
}

// Bad text is quoted twice in the message, unchanged, so " 1" shows up with its leading space.
// Spaces, doubled signs and the "nan(1)" form are refused, although the C library's strtod would
// accept some of them.
TEST(GetFloatTest, Failures) {
  struct Case {
    Value in;
    const char* want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {Value("abc"), "转换值 abc 到 float 错误,parsing \"abc\": invalid syntax"},
           {Value(" 1"), "转换值  1 到 float 错误,parsing \" 1\": invalid syntax"},
           {Value("+-1"), "转换值 +-1 到 float 错误,parsing \"+-1\": invalid syntax"},
           {Value("nan(1)"), "转换值 nan(1) 到 float 错误,parsing \"nan(1)\": invalid syntax"},
           {Value(""), "转换值  到 float 错误,parsing \"\": invalid syntax"},
           {Value("1e999"), "转换值 1e999 到 float 错误,parsing \"1e999\": value out of range"},
           {Value(core::Bytes{}), "不能转浮点数,数据类型未知或错误"},
           {Value(), "不能转浮点数,数据类型未知或错误"},
       }) {
    auto f = GetFloat(c.in);
    ASSERT_FALSE(f.ok()) << c.want;
    EXPECT_EQ(f.error().Message(), c.want);
  }
}

// Fractions are cut toward zero: 2.9 gives 2 and -2.9 gives -2. Unsigned values above the int64
// maximum keep their bits and turn negative, so 1 << 63 becomes the int64 minimum, while floats
// out of range stop at the nearest limit.
TEST(GetIntTest, ByKind) {
  struct Case {
    Value in;
    int64_t want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {Value(int8_t(-128)), -128},
           {Value(uint8_t(200)), 200},
           {Value(uint32_t(4294967295u)), 4294967295LL},
           {Value(uint64_t(kUmax)), -1},
           {Value(uint64_t(1) << 63), std::numeric_limits<int64_t>::min()},
           {Value(2.9), 2},
           {Value(-2.9f), -2},
           {Value(true), 1},
           {Value("+42"), 42},
           {Value("-9223372036854775808"), std::numeric_limits<int64_t>::min()},
           // Outside the int64 range a float saturates; NaN gives 0.
           {Value(1e30), std::numeric_limits<int64_t>::max()},
           {Value(-1e30), std::numeric_limits<int64_t>::min()},
           {Value(std::nan("")), 0},
       }) {
    auto n = GetInt(c.in);
    ASSERT_TRUE(n.ok()) << c.in.type_name();
    EXPECT_EQ(*n, c.want);
  }
  // Text must be a plain integer: "12.5" fails although the double 2.9 is truncated.
  // 9223372036854775808 is one above the int64 maximum and is reported as out of range, not as bad
  // syntax.
  struct Bad {
    Value in;
    const char* want;
  };
  for (const auto& c : std::initializer_list<Bad>{
           {Value("12.5"), "转换值 12.5 到 integer 错误,parsing \"12.5\": invalid syntax"},
           {Value("9223372036854775808"),
            "转换值 9223372036854775808 到 integer 错误,parsing \"9223372036854775808\": value out of range"},
           {Value("-"), "转换值 - 到 integer 错误,parsing \"-\": invalid syntax"},
           {Value(core::List{}), "不能转整型,数据类型未知或错误"},
       }) {
    auto n = GetInt(c.in);
    ASSERT_FALSE(n.ok()) << c.want;
    EXPECT_EQ(n.error().Message(), c.want);
  }
}

// The result is an int64 of 0 or 1. Text equal to "true" or "false" is taken directly; other text
// is parsed as a float and gives 1 unless it is zero, so "2.5" gives 1 and "0.0" gives 0. NaN is
// not equal to zero and therefore counts as 1.
TEST(GetBoolTest, ByKind) {
  struct Case {
    Value in;
    int64_t want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {Value("true"), 1},
           {Value("false"), 0},
           {Value("1"), 1},
           {Value("2.5"), 1},
           {Value("0"), 0},
           {Value("0.0"), 0},
           {Value("NaN"), 1},
           {Value(int32_t(-3)), 1},
           {Value(uint64_t(0)), 0},
           {Value(0.0f), 0},
           {Value(std::nan("")), 1},
           {Value(false), 0},
       }) {
    auto b = GetBool(c.in);
    ASSERT_TRUE(b.ok()) << c.in.type_name();
    EXPECT_EQ(*b, c.want);
  }
  // The words are matched with case, so "TRUE" falls through to the float parse and fails there,
  // which is why the message speaks of parsing a float.
  for (const char* text : {"TRUE", "True", "yes"}) {
    auto b = GetBool(Value(text));
    ASSERT_FALSE(b.ok()) << text;
    EXPECT_EQ(b.error().Message(),
              fmt::format("转换值 {} 解析浮点到 boolean 错误,parsing \"{}\": invalid syntax", text, text));
  }
  EXPECT_EQ(GetBool(Value(core::Map{})).error().Message(), "不能转布尔类型,数据类型未知或错误");
}

// A known type picks its own conversion, with booleans coming out as int64. An empty or unknown
// type normalises instead: numbers and booleans become double, text stays text. A reference is
// resolved first in both modes, so kInteger on a reference to "12" gives 12.
TEST(GetValueByTypeTest, TargetKinds) {
  struct Case {
    FieldType type;
    Value in;
    Value want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {kBoolean, Value("false"), Value(int64_t(0))},
           {kBoolean, Value(true), Value(int64_t(1))},
           {kInteger, Value(uint64_t(kUmax)), Value(int64_t(-1))},
           {kFloat, Value(int16_t(3)), Value(3.0)},
           {kString, Value(0.1 + 0.2), Value("0.3")},
           // Normalising: the value's own kind decides.
           {FieldType(), Value(int16_t(-7)), Value(-7.0)},
           {FieldType(), Value("abc"), Value("abc")},
           {FieldType(), Value(true), Value(1.0)},
           {FieldType("Float"), Value(uint64_t(kUmax)), Value(1.8446744073709552e19)},
           {FieldType(), refTo(Value(3.5)), Value(3.5)},
           {kInteger, refTo(Value("12")), Value(int64_t(12))},
       }) {
    auto v = GetValueByType(c.type, c.in);
    ASSERT_TRUE(v.ok()) << c.type.value() << " " << c.in.type_name();
    // The type and the input kind are printed on a mismatch, since the table rows carry no names.
    EXPECT_EQ(*v, c.want) << c.type.value() << " " << c.in.type_name();
  }
}

// The two modes fail differently: normalising reports the list of supported kinds, while a known
// type passes on the message of its own conversion unchanged.
TEST(GetValueByTypeTest, Failures) {
  struct Case {
    FieldType type;
    Value in;
    const char* want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {FieldType(), Value(core::Bytes{1, 2}), kUnsupportedKind},
           {FieldType(), Value(), kUnsupportedKind},
           // Only one level of reference is followed.
           {FieldType(), refTo(refTo(Value(1.0))), kUnsupportedKind},
           {kInteger, Value("12.5"), "转换值 12.5 到 integer 错误,parsing \"12.5\": invalid syntax"},
           {kFloat, Value(core::Map{}), "不能转浮点数,数据类型未知或错误"},
       }) {
    auto v = GetValueByType(c.type, c.in);
    ASSERT_FALSE(v.ok()) << c.want;
    EXPECT_EQ(v.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace numberx
