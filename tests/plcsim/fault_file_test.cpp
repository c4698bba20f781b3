// The fault file of the s7-plcsim process: every field of a fault, and the
// files it refuses with a message naming the place.
#include <gtest/gtest.h>

#include "plcsim/fault_file.h"

namespace plcsim::test {
namespace {

// Feeds short mapping texts to ParseFault and checks both outcomes. An accepted text gives a Fault
// that is compared field by field; a refused one gives an error whose message must contain a set
// fragment.
TEST(FaultFile, ReadsEveryField) {
  auto f = ParseFault(
      "{kind: latency, on: readWrite, times: 3, after: 2, delayMs: 250, keepBytes: 12, cotpFrames: 2, errorWord: 0x8500,"
      " itemCountDelta: -1, itemCode: 0x0A, pduRefDelta: 7}");
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(f->kind, FaultKind::Latency);
  EXPECT_EQ(f->on, FaultTarget::ReadWrite);
  EXPECT_EQ(f->times, 3);
  EXPECT_EQ(f->after, 2);
  // The key delayMs is a plain count of milliseconds, while the field is a chrono duration, so 250
  // becomes 250 ms.
  EXPECT_EQ(f->delay, std::chrono::milliseconds(250));
  EXPECT_EQ(f->keepBytes, 12u);
  EXPECT_EQ(f->cotpFrames, 2);
  EXPECT_EQ(f->errorWord, 0x8500);
  EXPECT_EQ(f->itemCountDelta, -1);
  EXPECT_EQ(f->itemCode, 0x0A);
  EXPECT_EQ(f->pduRefDelta, 7);

  auto json = ParseFault(R"({"kind": "dropMidReply", "on": "any"})");
  ASSERT_TRUE(json.ok()) << json.error().Message();
  EXPECT_EQ(json->kind, FaultKind::DropMidReply);
  EXPECT_EQ(json->on, FaultTarget::Any);
  EXPECT_EQ(json->times, -1) << "defaults stay";

  // Empty text is no error: it parses to a fault of kind None.
  auto empty = ParseFault("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->kind, FaultKind::None);
}

// The range cases sit just past a limit: times -2 is one below the default -1, and itemCode 256 is
// one more than a byte holds.
TEST(FaultFile, RefusesWhatItCannotTake) {
  struct Case {
    const char* text;
    // Matched as a substring; for the unclosed mapping just the prefix is fixed, not the rest of
    // the message.
    const char* says;
  } cases[] = {
      {"[1, 2]", "expected a mapping"},
      {"{kind: slow}", "kind: unknown value \"slow\""},
      {"{on: everything}", "on: unknown value \"everything\""},
      {"{kind: drop, later: 3}", "unknown key \"later\""},
      {"{after: -1}", "after: -1 is not within"},
      {"{times: -2}", "times: -2 is not within"},
      {"{itemCode: 256}", "itemCode: 256 is not within"},
      {"{delayMs: soon}", "delayMs: expected a number"},
      {"{kind: [drop]}", "kind: unknown value"},
      {"{kind: drop", "fault: "},
  };
  for (const auto& c : cases) {
    auto f = ParseFault(c.text);
    ASSERT_FALSE(f.ok()) << c.text;
    EXPECT_NE(f.error().Message().find(c.says), std::string::npos) << c.text << ": " << f.error().Message();
  }
}

}  // namespace
}  // namespace plcsim::test
