/*
 * Fixes the exact bytes of JSON output from the bottom up: numbers, texts and Base64 first, then
 * whole values through Marshal, and last records built call by call with Writer. The Append
 * functions add to a string supplied by the caller, so the loops start each case with an empty
 * one. Marshal returns an error for what JSON can't express, whereas Writer has its own way with a
 * lone float that isn't finite.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sdk/core/json.h"

namespace core::json {
namespace {

struct FloatCase {
  double in;
  const char* want;
};

TEST(JsonFloat64, ShortestFormAndExponentThresholds) {
  // Plain notation covers magnitudes from 1e-6 up to, but not including, 1e21; outside it an
  // exponent without zero padding is used, hence 1e-7. The literal 9007199254740993 is 2^53 + 1,
  // which a double can't hold, so it has already become ...992 before it is written.
  const FloatCase cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {50.0, "50"},
      {-50.5, "-50.5"},
      {0.1, "0.1"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {9.99e-7, "9.99e-7"},
      {123456789, "123456789"},
      {999999999999999.9, "999999999999999.9"},
      {9007199254740993.0, "9007199254740992"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      // Shortest digits padded with zeros, not the exact binary value.
      {static_cast<double>(std::numeric_limits<uint64_t>::max()), "18446744073709552000"},
      {123456789012345678.0, "123456789012345680"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendFloat64(out, c.in);
    EXPECT_EQ(out, c.want) << "value " << c.in;
  }
}

TEST(JsonFloat32, ShortestDigitsOfTheSingleValue) {
  struct Case {
    float in;
    const char* want;
  };
  // The digits must be the shortest that identify the float itself. Widening to double first would
  // turn 0.1f into 0.10000000149011612.
  const Case cases[] = {
      {0.1f, "0.1"},
      {16777216.0f, "16777216"},
      {9999999.0f, "9999999"},
      {123456789.0f, "123456790"},  // the float is 123456792; its shortest digits are 1.2345679e8
      {1e20f, "100000000000000000000"},
      {1.1f, "1.1"},
      {-2.5f, "-2.5"},
      {1e-7f, "1e-7"},
      {1e21f, "1e+21"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendFloat32(out, c.in);
    EXPECT_EQ(out, c.want) << "value " << c.in;
  }
}

TEST(JsonString, Escapes) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"l\nr\rt\t", R"("l\nr\rt\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\b\f", R"("\u0008\u000c")"},
      {"\x7f", "\"\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"设备数据点", "\"设备数据点\""},
      {"\xff", R"("\ufffd")"},
      {"a\xe4\xb8z", R"("a\ufffd\ufffdz")"},                  // truncated sequence: one per byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong form
      {"\xe0\x80\x80", R"("\ufffd\ufffd\ufffd")"},            // overlong 3-byte form
      {"\xf0\x8f\xbf\xbf", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong 4-byte form
      {"\xed\x9f\xbf", "\"\xed\x9f\xbf\""},                   // U+D7FF, just below the surrogates
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                   // a real U+FFFD stays
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},           // 4-byte sequence
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonBase64, StandardAlphabetWithPadding) {
  EXPECT_EQ(Base64({}), "");
  // One leftover byte gives two characters and two equals signs, and two leftover bytes give three
  // and one. The bytes fb ff bf split into the six-bit groups 62, 63, 62, 63, which are the plus
  // and slash of the standard alphabet.
  EXPECT_EQ(Base64({'f'}), "Zg==");
  EXPECT_EQ(Base64({'f', 'o'}), "Zm8=");
  EXPECT_EQ(Base64({'f', 'o', 'o'}), "Zm9v");
  EXPECT_EQ(Base64({0xfb, 0xff, 0xbf}), "+/+/");
  EXPECT_EQ(Base64({0x01, 0xab, 0x00, 0xff}), "AasA/w==");
}

TEST(JsonMarshal, ValuesByKind) {
  struct Case {
    const char* name;
    Value in;
    const char* want;
  };
  // The kind decides the digits: the largest uint64 is exact as an integer but uses the shortest
  // digits as a double. Keys are sorted by byte, so B comes before a, and é, whose first byte is
  // above ASCII, comes last.
  const Case cases[] = {
      {"null", Value(), "null"},
      {"bool", Value(true), "true"},
      {"int8", Value(int8_t(-128)), "-128"},
      {"int16", Value(int16_t(-3)), "-3"},
      {"int64 min", Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"uint64 max", Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"uint64 max as double", Value(static_cast<double>(std::numeric_limits<uint64_t>::max())),
       "18446744073709552000"},
      {"float32", Value(0.1f), "0.1"},
      {"float64", Value(50.0), "50"},
      {"text", Value("<x>"), R"("\u003cx\u003e")"},
      {"bytes", Value(Bytes{1, 2, 3, 4}), R"("AQIDBA==")"},
      {"empty bytes", Value(Bytes{}), R"("")"},
      {"null ref", Value(Ref()), "null"},
      {"ref", Value(std::make_shared<Value>(int32_t(7))), "7"},
      {"sorted keys", Value(Map{{"b", 1.0}, {"a", 2.0}, {"B", 3.0}, {"é", 4.0}}), R"({"B":3,"a":2,"b":1,"é":4})"},
      {"escaped key", Value(Map{{"a&b", true}}), R"({"a\u0026b":true})"},
      {"nested", Value(Map{{"l", List{Value(1.5), Value(), Value(Map{{"k", "v"}})}}, {"m", Map{}}}),
       R"({"l":[1.5,null,{"k":"v"}],"m":{}})"},
      {"empty list", Value(List{}), "[]"},
  };
  for (const auto& c : cases) {
    auto got = Marshal(c.in);
    // Has to stop the test on failure, because the next line reads the result, which exists just
    // on success.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(JsonMarshal, NonFiniteFloatsFail) {
  struct Case {
    Value in;
    const char* want;
  };
  // In the last case the NaN sits in a list inside a map, and the failure still reaches the top:
  // the whole call fails, even though the first member could be written.
  const Case cases[] = {
      {Value(std::nan("")), "json: unsupported value: NaN"},
      {Value(std::numeric_limits<double>::infinity()), "json: unsupported value: +Inf"},
      {Value(-std::numeric_limits<float>::infinity()), "json: unsupported value: -Inf"},
      {Value(Map{{"a", 1.0}, {"b", List{Value(std::nan(""))}}}), "json: unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    auto got = Marshal(c.in);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(JsonMarshal, ReferenceCycleFailsInsteadOfOverflowing) {
  auto self = std::make_shared<Value>();
  *self = Value(Map{{"me", Value(self)}});
  // The result is kept and the cycle broken before anything is asserted, since a failing ASSERT
  // leaves the function and would skip the reset.
  auto got = Marshal(*self);
  *self = Value();  // break the cycle so the value can be freed
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "json: unsupported value: nested too deeply or cyclic");

  // A deep but finite value is written whole.
  Value deep = List{};
  for (int i = 0; i < 2000; ++i) {
    List wrap;
    wrap.push_back(std::move(deep));  // moved, not copied: keeps the build linear
    deep = Value(std::move(wrap));
  }
  auto ok = Marshal(deep);
  ASSERT_TRUE(ok.ok());
  // The 2000 rounds wrap one innermost list, which makes 2001 lists of two brackets, or 4002
  // characters. That is far deeper than the 512 levels Parse accepts, so the writer's limit is
  // separate from the reader's.
  EXPECT_EQ(ok->size(), 2 * 2001u);
}

TEST(JsonWriter, RecordMembersInCallerOrderWithSeparators) {
  Writer w;
  w.BeginObject();
  w.Key("id");
  w.String("dev1");
  w.Key("fields");
  // Value reports failure through a returned error, so a false result means success. The keys of
  // the map are sorted in the output, while the record's own members keep the order of the calls.
  ASSERT_FALSE(w.Value(Value(Map{{"z", 1.0}, {"a", int16_t(2)}})));
  w.Key("time");
  w.Int(1700000000000);
  w.Key("list");
  w.BeginArray();
  w.Uint(1);
  // Goes in unchanged, without quoting, but still counts as an element, so the commas on both
  // sides come from the writer.
  w.Raw(R"({"x":1})");
  w.BeginArray();
  w.EndArray();
  w.Float32(2.5f);
  w.EndArray();
  w.Key("nan");
  // Written directly, a NaN becomes null and the record goes on, unlike in Marshal, where it is an
  // error.
  w.Float64(std::nan(""));
  w.Key("fieldTypes");
  w.Null();
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"id":"dev1","fields":{"a":2,"z":1},"time":1700000000000,)"
                     R"("list":[1,{"x":1},[],2.5],"nan":null,"fieldTypes":null})");
}

TEST(JsonWriter, GrpcResultShape) {
  Writer w;
  w.BeginObject();
  w.Key("code");
  w.Int(200);
  w.Key("error");
  w.String("");
  w.Key("result");
  // JSON passed as a text stays a text: its quotes are escaped, so a reader gets a string to parse
  // again, not a nested object as with Raw.
  w.String(R"({"a":1})");
  w.EndObject();
  EXPECT_EQ(w.Take(), R"({"code":200,"error":"","result":"{\"a\":1}"})");
}

}  // namespace
}  // namespace core::json
