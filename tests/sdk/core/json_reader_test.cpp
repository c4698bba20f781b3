/*
 * Checks the path from text to dynamic value: Parse yields a document or an error, and FromJson
 * turns the document into values. Malformed text, numbers out of range and excessive nesting are
 * refused with a message, while bad bytes inside texts are repaired. FindMember is tested on
 * parsed documents and on inputs that aren't objects.
 */
#include <gtest/gtest.h>

#include "sdk/core/json.h"

namespace core::json {
namespace {

TEST(JsonParse, DocumentsBecomeDynamicValues) {
  auto doc = Parse(R"({"n":1,"big":18446744073709551615,"neg":-2,"f":0.5,"t":"x","b":true,)"
                   R"("z":null,"l":[1,"a"],"m":{"k":{}}})");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  Value v = FromJson(*doc);
  ASSERT_EQ(v.kind(), Kind::Map);
  const Map& m = v.get<Map>();
  // Every number is a 64-bit float, as the platform's decoder gives them.
  EXPECT_EQ(m.at("n"), Value(1.0));
  // This integer has no exact double; the parsed number and the literal both round to 2^64, so
  // they compare equal.
  EXPECT_EQ(m.at("big"), Value(18446744073709551615.0));
  EXPECT_EQ(m.at("neg"), Value(-2.0));
  EXPECT_EQ(m.at("f"), Value(0.5));
  EXPECT_EQ(m.at("t"), Value("x"));
  EXPECT_EQ(m.at("b"), Value(true));
  EXPECT_TRUE(m.at("z").is_null());
  EXPECT_EQ(m.at("l"), Value(List{Value(1.0), Value("a")}));
  EXPECT_EQ(m.at("m"), Value(Map{{"k", Map{}}}));
}

TEST(JsonParse, FailuresAreErrorsWithAReason) {
  // In order: no input, an unclosed object, a trailing comma, a missing comma, a cut-off literal,
  // half a surrogate pair, and a number beyond the range of a double.
  const char* bad[] = {"", "{", R"({"a":1,})", "[1 2]", "nul", R"({"a":"\ud800"})", "1e400"};
  for (const char* text : bad) {
    auto doc = Parse(text);
    ASSERT_FALSE(doc.ok()) << text;
    EXPECT_FALSE(doc.error().Message().empty());
    // The JSON library starts its exception texts with this tag; it must not show up in the
    // message.
    EXPECT_EQ(doc.error().Message().find("[json.exception"), std::string::npos) << doc.error().Message();
  }
  auto doc = Parse("{\"a\":1,}");
  EXPECT_NE(doc.error().Message().find("line 1"), std::string::npos) << doc.error().Message();
}

TEST(JsonParse, InvalidUtf8InTextsBecomesReplacementCharacters) {
  auto doc = Parse("{\"a\":\"x\xff\xfey\"}");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  // Each bad byte is replaced by one U+FFFD, three bytes in UTF-8, so two bad bytes give two of
  // them.
  EXPECT_EQ((*doc)["a"].get<std::string>(), "x\xef\xbf\xbd\xef\xbf\xbdy");
  // Outside a text there is nothing to repair, so the same kind of byte makes the document
  // invalid.
  EXPECT_FALSE(Parse("[1,\xff]").ok());
}

TEST(JsonParse, NestingDepthIsBounded) {
  std::string ok(512, '[');
  ok += std::string(512, ']');
  auto doc = Parse(ok);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  EXPECT_EQ(FromJson(*doc).kind(), Kind::List);
  // One object around 512 arrays makes level 513, which shows that objects and arrays share one
  // count.
  auto over = Parse("{\"a\":" + ok + "}");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "json: exceeded max depth");

  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  auto refused = Parse(deep);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "json: exceeded max depth");

  // Brackets inside texts do not count.
  std::string text = "[\"" + std::string(20000, '[') + "\\\"\"]";
  // The escaped quote after the brackets doesn't end the text, so the depth check has to follow
  // escapes to know where it does.
  EXPECT_TRUE(Parse(text).ok());
}

TEST(JsonFindMember, CaseInsensitiveWithExactMatchPreferred) {
  auto doc = Parse(R"({"DeviceId":"a","deviceid":"b","Name":"n","x":1})");
  ASSERT_TRUE(doc.ok());
  struct Case {
    const char* key;
    const char* want;  // nullptr: absent
  };
  // Looking up deviceid must give b even though DeviceId also matches when case is ignored. The
  // last two names are one letter short and one letter long, so a match on a prefix would fail.
  const Case cases[] = {
      {"deviceid", "b"}, {"DeviceId", "a"}, {"name", "n"}, {"NAME", "n"}, {"nam", nullptr}, {"names", nullptr},
  };
  for (const auto& c : cases) {
    const nlohmann::json* got = FindMember(*doc, c.key);
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << c.key;
      continue;
    }
    ASSERT_NE(got, nullptr) << c.key;
    EXPECT_EQ(got->get<std::string>(), c.want) << c.key;
  }
  EXPECT_EQ(FindMember(nlohmann::json::array({1}), "x"), nullptr);
  EXPECT_EQ(FindMember(nlohmann::json(), "x"), nullptr);
}

}  // namespace
}  // namespace core::json
