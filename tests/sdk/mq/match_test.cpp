/*
 * Runs tables of pattern, topic and expected result through two matchers: one builds an anchored
 * regular expression from the subscription, the other follows the MQTT filter rules. The tables
 * share a type, but the rules differ: "data/+/t1" refuses "data//t1" in the first, while "a/+/c"
 * accepts "a//c" in the second.
 */
#include <gtest/gtest.h>

#include "sdk/mq/kafka_match.h"
#include "sdk/mq/mqtt_filter.h"

namespace mq {
namespace {

struct MatchCase {
  std::string pattern;
  std::string topic;
  bool want;
};

// The Kafka filter: a regular expression built from the subscription.
class KafkaMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(KafkaMatch, MatchesLikeTheBuiltExpression) {
  const auto& c = GetParam();
  EXPECT_EQ(mqttMatch(c.pattern, c.topic), c.want) << c.pattern << " vs " << c.topic;
}

// The expression has to cover the whole topic, so "data/p1" matches neither "xdata/p1" nor
// "data/p1/t1". A "+" stays within one level, while "#" takes the rest, slashes included.
INSTANTIATE_TEST_SUITE_P(
    Cases, KafkaMatch,
    ::testing::Values(MatchCase{"data/+/+/#", "data/p1/t1/d1", true}, MatchCase{"data/+", "data/p1/t1", false},
                      MatchCase{"data/+", "data/p1", true}, MatchCase{"data/+/t1/#", "data/p1/t1/d1", true},
                      MatchCase{"data/+/t1/#", "data/p1/t2/d1", false}, MatchCase{"data/#", "data/x/y", true},
                      MatchCase{"data/p1", "data/p1", true}, MatchCase{"data/p1", "xdata/p1", false},
                      MatchCase{"data/p1", "data/p1/t1", false},
                      // "+" needs at least one character.
                      MatchCase{"data/+/t1", "data//t1", false},
                      // Other characters keep their expression meaning.
                      MatchCase{"data/p.1", "data/pX1", true},
                      // A pattern that does not compile matches nothing.
                      MatchCase{"data/(p1", "data/(p1", false}, MatchCase{"[", "[", false}));

TEST(KafkaMatchPattern, ReplacesWildcardsAndAnchors) {
  // "[^/]+" stops at the next slash and needs a character; ".*" may be empty, but the slash before
  // it must be there.
  EXPECT_EQ(mqttPattern("data/+/#"), "^data/[^/]+/.*$");
  // An unclosed bracket is reported through Valid and not by a throw, so one bad subscription can
  // be tested for.
  EXPECT_FALSE(MqttMatcher("a/(").Valid());
  EXPECT_TRUE(MqttMatcher("a/+").Valid());
}

// The MQTT router of received messages follows the MQTT filter rules.
class MqttFilter : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MqttFilter, FollowsTopicFilterRules) {
  const auto& c = GetParam();
  EXPECT_EQ(mqttFilterMatch(c.pattern, c.topic), c.want) << c.pattern << " vs " << c.topic;
}

// Levels are compared one by one. "#" also covers its parent level, so "a/+/c/#" accepts "a/b/c";
// "+" needs a level to be there, so "a/+" refuses "a"; and a dot is a plain character, so "a.b"
// refuses "aXb".
INSTANTIATE_TEST_SUITE_P(Cases, MqttFilter,
                         ::testing::Values(MatchCase{"a/b/c/d", "a/b/c/d", true},
                                           MatchCase{"a/+/c/#", "a/b/c/d/e", true}, MatchCase{"a/+/c/#", "a/b/c", true},
                                           MatchCase{"a/+", "a/b/c", false}, MatchCase{"a/+", "a", false},
                                           MatchCase{"#", "a/b", true}, MatchCase{"a/b", "a/b/c", false},
                                           MatchCase{"a/b/c", "a/b", false}, MatchCase{"a/+/c", "a//c", true},
                                           MatchCase{"a.b", "aXb", false}));

}  // namespace
}  // namespace mq
