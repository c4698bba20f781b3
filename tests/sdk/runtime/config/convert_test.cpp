/*
 * Pins the text conversions for configuration values: durations, bounded integers, booleans and
 * comma-separated lists. The scalar parsers return a result that is either a value or an error, so
 * bad text is told apart from a legitimate zero. Empty text is the case to watch: it is 0 for
 * ParseInt, false for ParseBool and an empty list for SplitList, but an error for ParseDuration.
 */
#include <gtest/gtest.h>

#include <limits>

#include "sdk/runtime/config/config_convert.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

// Parts with units are added up, so "1m30s" is 60 + 30 = 90 seconds, and a part may have a
// fraction: "1.5h" is 90 minutes. A number without a unit counts nanoseconds, which makes
// "2000000000" two seconds. The escaped bytes in one case are the UTF-8 micro sign.
TEST(ParseDuration, AcceptsUnitNotationAndBareNanoseconds) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {"10s", 10s},
      {"1m30s", 90s},
      {"250ms", 250ms},
      {"600s", 600s},
      {"1.5h", 90min},
      {".5s", 500ms},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"3\xC2\xB5s", 3us},
      {"-2s", -2s},
      {"+2s", 2s},
      {"0", 0ns},
      {"2000000000", 2s},
      {"-7", -7ns},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

// A bare number is accepted alone but not after a part with a unit, so "1s2" fails. "3000000h" is
// well formed but comes to about 1.08e19 ns, above the int64 limit of about 9.22e18.
TEST(ParseDuration, RejectsMalformedText) {
  for (const char* text : {"", "s", "abc", "1x", "10 s", "1.", "-", "1s2", "99999999999999999999h", "3000000h"}) {
    EXPECT_FALSE(ParseDuration(text).ok()) << text;
  }
}

// The two bounds are inclusive, as the int64 minimum shows by being its own lower bound. A 0x
// prefix selects base 16, so "0x10" is 16, and empty text gives 0.
TEST(ParseInt, ConvertsTextWithinRange) {
  EXPECT_EQ(*ParseInt("9224", 0, 65535), 9224);
  EXPECT_EQ(*ParseInt("-5", -10, 10), -5);
  EXPECT_EQ(*ParseInt("0x10", 0, 100), 16);
  EXPECT_EQ(*ParseInt("", 0, 1), 0);
  EXPECT_EQ(*ParseInt("-9223372036854775808", std::numeric_limits<int64_t>::min(), 0),
            std::numeric_limits<int64_t>::min());
  // The last entry is one above the int32 maximum: valid as a number, refused by the range.
  for (const char* bad : {"abc", "1.5", "12a", "0x", "2147483648"}) {
    EXPECT_FALSE(ParseInt(bad, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()).ok()) << bad;
  }
}

TEST(ParseUint, RejectsNegativeAndOverflow) {
  EXPECT_EQ(*ParseUint("4294967295", std::numeric_limits<uint32_t>::max()), 4294967295u);
  EXPECT_FALSE(ParseUint("4294967296", std::numeric_limits<uint32_t>::max()).ok());
  // A minus sign is refused even with the full 64-bit range; wrapping would turn -1 into the
  // largest value.
  EXPECT_FALSE(ParseUint("-1", std::numeric_limits<uint64_t>::max()).ok());
  EXPECT_FALSE(ParseUint("x", std::numeric_limits<uint64_t>::max()).ok());
}

// Upper, lower and capitalised spellings are accepted, mixed ones such as "tRuE" are not. Empty
// text counts as false, not as an error.
TEST(ParseBool, KnownSpellingsOnly) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"", "0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  for (const char* bad : {"yes", "on", "2", "tRuE"}) EXPECT_FALSE(ParseBool(bad).ok()) << bad;
}

TEST(SplitList, CommaSeparatedText) {
  EXPECT_EQ(SplitList("k1:9092,k2:9092"), (std::vector<std::string>{"k1:9092", "k2:9092"}));
  EXPECT_EQ(SplitList("one"), (std::vector<std::string>{"one"}));
  // Empty text means no elements, yet an empty piece between two commas is kept as an element, as
  // the next case shows.
  EXPECT_TRUE(SplitList("").empty());
  EXPECT_EQ(SplitList("a,,b"), (std::vector<std::string>{"a", "", "b"}));
}

}  // namespace
}  // namespace runtime
