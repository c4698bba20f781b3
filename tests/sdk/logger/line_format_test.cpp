/*
 * Checks the exact shape of log lines in both formats, from whole lines down to the quoting and
 * time helpers. JSON lines are parsed back to test member order and types, then inspected raw for
 * escaping. Text lines are matched against a full pattern, with quotes only where a value needs
 * them. The time cases switch the process time zone, and their fixture restores it.
 */
#include "sdk/logger/line_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "capture.h"

namespace logger {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Requires exactly three millisecond digits and either Z or a signed offset, so it holds in
// whatever zone the tests run.
constexpr const char* kTimeRe =
    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}(Z|[+-][0-9]{2}:[0-9]{2})";

TEST(LineFormat, JsonMembersInOrder) {
  test::Capture cap;
  // Fields are given as b, a to show that call order is kept, not sorted; data follows them.
  Logger log = cap.Make("json").WithField({{"b", "2"}, {"a", "1"}}).NewData("d");
  log.Infof("数据采集: table={} <x> & \"q\"\n", "t1");
  auto j = cap.OnlyJson();
  EXPECT_THAT(test::Keys(j), ElementsAre("time", "level", "msg", "b", "a", "data"));
  EXPECT_THAT(j["time"].get<std::string>(), MatchesRegex(kTimeRe));
  EXPECT_EQ(j["level"], "INFO");
  EXPECT_EQ(j["msg"], "数据采集: table=t1 <x> & \"q\"\n");
  EXPECT_EQ(j["b"], "2");
  EXPECT_EQ(j["data"], "d");
  // The platform writer's escaping, not raw markup.
  EXPECT_THAT(cap.Lines()[0], ::testing::HasSubstr("\\u003cx\\u003e \\u0026"));
}

TEST(LineFormat, NumberFieldsStayNumbers) {
  test::Capture cap;
  cap.Make("json").WithContext(NewFocusContext(core::Context(), 3)).Errorf("x");
  auto j = cap.OnlyJson();
  ASSERT_TRUE(j.contains("focus"));
  // Equality alone would not show how the number was stored; this check rules out a quoted "3".
  EXPECT_TRUE(j["focus"].is_number_integer());
  EXPECT_EQ(j["focus"], 3);
}

TEST(LineFormat, TextPairs) {
  test::Capture cap;
  Logger log = cap.Make("text").WithField({{"table", "t1"}, {"detail", "a=b"}, {"empty", ""}});
  log.WithContext(NewFocusContext(core::Context(), 2)).Warnf("hello world");
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The pattern must match the whole line, so it also fixes the order: logger fields first, then
  // those from the context.
  EXPECT_THAT(lines[0], MatchesRegex(std::string("time=") + kTimeRe +
                                     " level=WARN msg=\"hello world\" table=t1 detail=\"a=b\" empty=\"\" focus=2"));
}

TEST(LineFormat, TextQuoting) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A lone backslash needs no quotes, and printable UTF-8 passes as it is. The no-break space and
  // the byte order mark are valid but invisible, so they are escaped. The NUL row gives its length
  // of 5 because the string would otherwise end at the NUL.
  const Case cases[] = {
      {"plain", "plain"},
      {"数据采集:", "数据采集:"},
      {"back\\slash", "back\\slash"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there", "\"tab\\there\""},
      {"line\n", "\"line\\n\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"del\x7f", "\"del\\x7f\""},
      {"bad\xff", "\"bad\\xff\""},
      // Overlong forms, surrogates, code points past U+10FFFF and cut
      // sequences are invalid byte by byte.
      {"\xc0\xaf", "\"\\xc0\\xaf\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
      {"cut\xe6\x95", "\"cut\\xe6\\x95\""},
      {"nb\u00a0sp", "\"nb\\u00a0sp\""},
      {"bom\ufeff", "\"bom\\ufeff\""},
      {"emoji\U0001F600", "emoji\U0001F600"},
  };
  for (const Case& c : cases) {
    std::string out;
    if (NeedsQuoting(c.in)) {
      AppendQuoted(out, c.in);
    } else {
      out = c.in;
    }
    EXPECT_EQ(out, c.want) << "input " << c.in;
  }
}

class TimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copies the text, since the pointer from getenv may not survive the setenv calls in the test;
    // no value records that TZ was unset.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(TimeZoneTest, Rfc3339WithMillisAndOffset) {
  struct Case {
    const char* tz;
    int64_t unixMillis;
    std::string want;
  };
  // Distinct seconds per case: the calendar part is cached per second.
  const Case cases[] = {
      {"UTC0", 1781524800123, "2026-06-15T12:00:00.123Z"},
      {"IST-5:30", 1781524801005, "2026-06-15T17:30:01.005+05:30"},
      {"EST5", 1767323045000, "2026-01-01T22:04:05.000-05:00"},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    std::string out;
    AppendTime(out, std::chrono::system_clock::time_point(std::chrono::milliseconds(c.unixMillis)));
    EXPECT_EQ(out, c.want) << c.tz;
  }
}

}  // namespace
}  // namespace logger
