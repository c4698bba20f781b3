/*
 * Checks errors as chains of causes: wrapping puts a new text in front of an existing error, and
 * Unwrap, Is and As walk back down. Is compares identity and As looks for a concrete type, so
 * neither depends on message text. A nil error is a valid input throughout and counts as the end
 * of a chain.
 */
#include <gtest/gtest.h>

#include "sdk/core/error.h"

namespace core {
namespace {

// A concrete error type carrying extra data, found through wrapping by As.
class CodeError final : public ErrorImpl {
 public:
  CodeError(int code, std::string msg) : code_(code), msg_(std::move(msg)) {}
  const std::string& Message() const override { return msg_; }
  int code() const { return code_; }

 private:
  int code_;
  std::string msg_;
};

TEST(Error, NilErrorHasNoTextAndFormatsAsNil) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_TRUE(nil.IsNil());
  EXPECT_EQ(nil.Message(), "");
  EXPECT_FALSE(nil.Unwrap());
  EXPECT_EQ(fmt::format("{}", nil), "<nil>");
}

TEST(Error, WrapKeepsTheCauseRetrievable) {
  Error inner = New("connection refused");
  Error mid = Wrapf(inner, "连接PLC错误: {}", inner);
  // The given text becomes the whole message; the cause's text appears in it because the caller
  // put it there.
  Error outer = Wrap(mid, "数据采集: " + mid.Message());
  EXPECT_EQ(outer.Message(), "数据采集: 连接PLC错误: connection refused");
  EXPECT_EQ(fmt::format("{}", outer), outer.Message());
  EXPECT_EQ(outer.Unwrap(), mid);
  EXPECT_EQ(outer.Unwrap().Unwrap(), inner);
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_TRUE(Is(outer, outer));
  // Identity, not text: an equal message is a different error.
  EXPECT_FALSE(Is(outer, New("connection refused")));
  // Nil matches nil alone: it is not found in a chain, and nothing is found in it.
  EXPECT_FALSE(Is(Error(), inner));
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_FALSE(Is(outer, Error()));
}

TEST(Error, EofSentinelsThroughWraps) {
  Error err = Wrap(Wrap(Eof(), "read header"), "receive");
  EXPECT_TRUE(Is(err, Eof()));
  EXPECT_FALSE(Is(err, UnexpectedEof()));
  EXPECT_EQ(Eof().Message(), "EOF");
  EXPECT_EQ(UnexpectedEof().Message(), "unexpected EOF");
}

TEST(Error, AsFindsTheFirstErrorOfAType) {
  Error base(std::make_shared<CodeError>(7, "typed"));
  Error wrapped = Wrap(Wrap(base, "a"), "b");
  // The result is a plain pointer to the error inside the chain, so it is used while the errors
  // that hold it are in scope.
  const CodeError* got = As<CodeError>(wrapped);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->code(), 7);
  EXPECT_EQ(As<CodeError>(New("plain")), nullptr);
  EXPECT_EQ(As<CodeError>(Error()), nullptr);
}

TEST(Error, WithStackKeepsTextAndAddsDetail) {
  Error cause = New("boom");
  Error e = WithStack(cause);
  EXPECT_EQ(e.Message(), "boom");
  EXPECT_TRUE(Is(e, cause));
  EXPECT_NE(e.Detail(), "boom");
  // Searching backwards from position 0 tests for a prefix: the detail begins with the message and
  // a line break, and more text follows.
  EXPECT_EQ(e.Detail().rfind("boom\n", 0), 0u);
  // Nil stays nil, so a call that succeeded doesn't turn into an error by being passed through
  // here.
  EXPECT_FALSE(WithStack(Error()));
  EXPECT_EQ(cause.Detail(), "boom");
}

}  // namespace
}  // namespace core
