/*
 * Pins how topic text is joined and split. joinTopic puts the separator between parts and leaves
 * separators inside a part alone, so a join cannot always be split back into the same parts. The
 * splitN cases run through one parameterised test, each giving a text, a piece limit and the
 * expected pieces.
 */
#include "sdk/mq/topic.h"

#include <gtest/gtest.h>

namespace mq {
namespace {

using Pieces = std::vector<std::string>;

TEST(JoinTopic, JoinsWithTheSeparatorWithoutEscaping) {
  EXPECT_EQ(joinTopic({"data", "p1", "t1", "d1"}, "/"), "data/p1/t1/d1");
  EXPECT_EQ(joinTopic({"data", "p1", "t1", "d1"}, "."), "data.p1.t1.d1");
  // The slash inside "a/b" survives as it is, so splitting this result on "/" would give three
  // pieces rather than the two that went in.
  EXPECT_EQ(joinTopic({"a/b", "c.d"}, "/"), "a/b/c.d");
  EXPECT_EQ(joinTopic({"only"}, "/"), "only");
  EXPECT_EQ(joinTopic({}, "/"), "");
}

struct SplitCase {
  std::string text;
  // A negative limit means no limit, and 0 gives no pieces. A positive limit leaves the uncut rest
  // in the last piece: "a/b/c/d" with 2 gives "a" and "b/c/d".
  int n;
  Pieces want;
};

class SplitN : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitN, CutsIntoAtMostNPieces) {
  const auto& c = GetParam();
  EXPECT_EQ(splitN(c.text, "/", c.n), c.want);
}

// Empty pieces are kept: "a//b/" yields "a", "", "b", "". Empty text yields one empty piece rather
// than an empty list.
INSTANTIATE_TEST_SUITE_P(Cases, SplitN,
                         ::testing::Values(SplitCase{"a/b/c/d", 2, {"a", "b/c/d"}},
                                           SplitCase{"a/b/c/d", -1, {"a", "b", "c", "d"}}, SplitCase{"a/b/c/d", 0, {}},
                                           SplitCase{"a/b/c/d", 1, {"a/b/c/d"}},
                                           SplitCase{"a/b/c/d", 4, {"a", "b", "c", "d"}},
                                           SplitCase{"a/b/c/d", 9, {"a", "b", "c", "d"}},
                                           SplitCase{"a//b/", -1, {"a", "", "b", ""}}, SplitCase{"", -1, {""}},
                                           SplitCase{"plain", 3, {"plain"}}));

}  // namespace
}  // namespace mq
