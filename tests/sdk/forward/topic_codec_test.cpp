// Topics as stored on disk: what is written reads back the same, and a
// column that was not written by the store is refused, not half-read.
#include "sdk/forward/topic_codec.h"

#include <gtest/gtest.h>

namespace forward {
namespace {

TEST(TopicCodec, RoundTripsSegmentsWithSeparatorsAndQuotes) {
  const std::vector<std::vector<std::string>> topics = {
      {"data", "p", "t", "d"}, {"logs", "a/b.c"}, {"x\"y", "\\", ""}, {"设备表", "设备"}};
  for (const auto& t : topics) {
    auto back = DecodeTopic(EncodeTopic(t));
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, t);
  }
}

TEST(TopicCodec, RefusesWhatIsNotAListOfTexts) {
  for (const char* text : {"", "[", "[]", "{\"a\":1}", "[1]", "[\"a\",null]", "\"data\"", "[\"a\"] x"}) {
    EXPECT_FALSE(DecodeTopic(text).ok()) << text;
  }
}

}  // namespace
}  // namespace forward
