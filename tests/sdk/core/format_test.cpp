/*
 * Pins down the text that values, records, durations and byte strings get in messages, with Go's
 * notation as the model. Most tests are tables of an input and its exact text. The rendering
 * nests: lists, maps, references and records format their members by the same rules, which is why
 * cycles and nested records have cases of their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sdk/core/format.h"

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(FormatV, DefaultTextOfEachKind) {
  struct Case {
    Value in;
    const char* want;
  };
  // Floats use their shortest digits and switch to an exponent for very small or large values:
  // 0.0001 and 123456 stay plain, while 0.00001 and 1e6 become 1e-05 and 1e+06, with at least two
  // exponent digits. Map keys come out sorted, so k precedes k2 although it was given second. A
  // reference shows the value it points to.
  const Case cases[] = {
      {Value(), "<nil>"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(int8_t(-5)), "-5"},
      {Value(uint8_t(200)), "200"},
      {Value(int16_t(-300)), "-300"},
      {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value(100.0), "100"},
      {Value(1.5), "1.5"},
      {Value(-0.0), "-0"},
      {Value(0.0001), "0.0001"},
      {Value(0.00001), "1e-05"},
      {Value(123456.0), "123456"},
      {Value(1e6), "1e+06"},
      {Value(123456789.0), "1.23456789e+08"},
      {Value(1e21), "1e+21"},
      {Value(0.1f), "0.1"},
      {Value(16777216.0f), "1.6777216e+07"},
      {Value(std::numeric_limits<double>::infinity()), "+Inf"},
      {Value("设备 a"), "设备 a"},
      {Value(Bytes{3, 0, 255}), "[3 0 255]"},
      {Value(List{Value("a"), Value(int32_t(2)), Value()}), "[a 2 <nil>]"},
      {Value(Map{{"k2", 2.5}, {"k", List{Value("x")}}}), "map[k:[x] k2:2.5]"},
      {Value(std::make_shared<Value>(int16_t(7))), "7"},
      {Value(Ref()), "<nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatV(c.in), c.want) << TypeName(c.in);
}

TEST(FormatV, ReferenceCycleIsCut) {
  auto self = std::make_shared<Value>();
  *self = Value(List{Value(1), Value(self)});
  // Rendered before the value is reset, because the reset removes the list and with it the shared
  // pointer that would keep the value alive for good.
  std::string text = FormatV(*self);
  *self = Value();
  // The reference is followed for several rounds before the cut, so the start of the text repeats;
  // the exact depth is left open.
  EXPECT_EQ(text.rfind("[1 [1 [1 ", 0), 0u);
  EXPECT_NE(text.find("..."), std::string::npos);
}

TEST(FormatV, FmtFormatsValuesDirectly) {
  EXPECT_EQ(fmt::format("值={} 列表={}", Value(int16_t(3)), Value(List{Value(1.0), Value("b")})), "值=3 列表=[1 b]");
  // The width applies to the finished text: the four letters of true get one blank in front.
  EXPECT_EQ(fmt::format("{:>5}", Value(true)), " true");
}

TEST(FormatF, SixDecimalsAndNonFiniteNames) {
  struct Case {
    double in;
    const char* want;
  };
  // No exponent is used here, even for 1e21. The seventh decimal decides the rounding, so
  // 0.1234567 ends in 57 rather than 56.
  const Case cases[] = {
      {0, "0.000000"},
      {1.5, "1.500000"},
      {-2.25, "-2.250000"},
      {0.1234567, "0.123457"},
      {1e21, "1000000000000000000000.000000"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatF(c.in), c.want);
}

TEST(TypeName, GoTypeNames) {
  struct Case {
    Value in;
    const char* want;
  };
  // A reference is named after the value it holds, with a star in front, so the result depends on
  // content as well as on the kind.
  const Case cases[] = {
      {Value(), "<nil>"},
      {Value(int16_t(1)), "int16"},
      {Value(1LL), "int64"},
      {Value(2.0f), "float32"},
      {Value(2.0), "float64"},
      {Value("s"), "string"},
      {Value(Bytes{}), "[]uint8"},
      {Value(Map{}), "map[string]interface {}"},
      {Value(List{}), "[]interface {}"},
      {Value(std::make_shared<Value>(uint32_t(1))), "*uint32"},
  };
  for (const auto& c : cases) EXPECT_EQ(TypeName(c.in), c.want);
}

TEST(HexSpaced, PairsSeparatedByBlanks) {
  EXPECT_EQ(HexSpaced(Bytes{0x03, 0x00, 0x00, 0x16}), "03 00 00 16");
  EXPECT_EQ(HexSpaced(Bytes{}), "");
  EXPECT_EQ(HexSpaced(Bytes{0xAB}), "ab");
  EXPECT_EQ(HexSpaced(std::string_view("\x32\xff", 2)), "32 ff");
  EXPECT_EQ(Hex(Bytes{0x01, 0xAB}), "01ab");
}

struct Inner {
  std::string name;
  int count;
};
// Defined after format.h is included, so templates there can find this overload just by
// argument-dependent lookup, in the namespace of Inner. Moving it to another namespace would break
// the calls below that pass an Inner or a vector of them.
PlusV PlusVOf(const Inner& i) { return PlusV().Field("Name", i.name).Field("Count", i.count); }

TEST(PlusV, RecordRendering) {
  EXPECT_EQ(PlusV().str(), "{}");
  EXPECT_EQ(PlusV().Field("Name", "t1").Field("Ids", std::vector<std::string>{"d1", "d2"}).str(),
            "{Name:t1 Ids:[d1 d2]}");
  // Fields keep the order of the calls, unlike map keys, which are sorted. A duration is written
  // in Go's form, so 1500 ms becomes 1.5s, and an empty error shows as nil.
  EXPECT_EQ(PlusV()
                .Field("Code", 400)
                .Field("Ok", false)
                .Field("Rate", 0.5)
                .Field("Big", 123456789012LL)
                .Field("Raw", Bytes{1, 2})
                .Field("Val", Value(int16_t(-1)))
                .Field("Err", Error())
                .Field("Cause", New("boom"))
                .Field("Wait", std::chrono::nanoseconds(1500ms))
                .str(),
            "{Code:400 Ok:false Rate:0.5 Big:123456789012 Raw:[1 2] Val:-1 Err:<nil> Cause:boom Wait:1.5s}");
  EXPECT_EQ(PlusV().Field("Tag", Inner{"a", 1}).Field("Tags", std::vector<Inner>{{"b", 2}, {"c", 3}}).str(),
            "{Tag:{Name:a Count:1} Tags:[{Name:b Count:2} {Name:c Count:3}]}");
  EXPECT_EQ(PlusV().Field("Nested", PlusV().Field("X", uint8_t(9))).str(), "{Nested:{X:9}}");
  EXPECT_EQ(fmt::format("设备={}", PlusV().Field("ID", "d")), "设备={ID:d}");
  EXPECT_EQ(FormatAnyV(std::vector<std::string>{"d1", "d2"}), "[d1 d2]");
  EXPECT_EQ(FormatAnyV(std::vector<Inner>{}), "[]");
  EXPECT_EQ(FormatAnyV(Inner{"x", 0}), "{Name:x Count:0}");
}

TEST(FormatGoDuration, GoDurationText) {
  struct Case {
    std::chrono::nanoseconds in;
    const char* want;
  };
  // Below one second a single unit is used, with a fraction where needed, so 1500ns gives 1.5
  // microseconds, its sign written as two UTF-8 bytes. From a minute up the smaller units are kept
  // even when zero, as in 1h0m0s. The smallest 64-bit count has no positive counterpart in that
  // type, so its sign can't be removed by plain negation.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {250ms, "250ms"},
      {1500us, "1.5ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {10s, "10s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s + 4ms, "1h2m3.004s"},
      {-2s, "-2s"},
      {-250ms, "-250ms"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatGoDuration(c.in), c.want) << c.in.count();
}

}  // namespace
}  // namespace core
