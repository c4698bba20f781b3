// The time the simulated CPU takes per job: how it is written, and that a
// connection's jobs are answered one at a time, in order, none before its
// delay. Only lower bounds are asserted: a loaded machine may answer later.
#include <gtest/gtest.h>

#include <chrono>

#include "plcsim/memory_file.h"
#include "plcsim/reply_delay.h"
#include "plcsim/simulator.h"
#include "raw_peer.h"

namespace plcsim::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ReplyDelay, ParsesWholeNumbersWithAUnit) {
  const struct {
    const char* text;
    std::chrono::microseconds want;
  } good[] = {{"0", 0us}, {"0ms", 0us}, {"500us", 500us}, {"2ms", 2ms}, {"3s", 3s}, {"60s", 60s}, {"60000ms", 60s}};
  for (const auto& c : good) {
    auto d = ParseReplyDelay(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().Message();
    EXPECT_EQ(*d, c.want) << c.text;
  }
  for (const char* bad : {"", "2", "ms", "-1ms", "2 ms", "2msx", "1.5ms", "2h", "61s", "60001ms",
                          "99999999999999999999s", "18446744073709551615s"}) {
    auto d = ParseReplyDelay(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_NE(d.error().Message().find("reply delay"), std::string::npos) << d.error().Message();
  }
}

TEST(ReplyDelay, MemoryFileSetsItAndNamesABadOne) {
  auto mem = ParseMemory("plc: {replyDelay: 2ms}\n");
  ASSERT_TRUE(mem) << mem.error().Message();
  EXPECT_EQ(mem->Plc().replyDelay, 2ms);
  EXPECT_EQ(ParseMemory("").value().Plc().replyDelay, 0us) << "no delay unless asked for";

  auto bad = ParseMemory("plc: {replyDelay: soon}\n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("plc.replyDelay"), std::string::npos) << bad.error().Message();
}

class Delayed : public ::testing::Test {
 protected:
  static constexpr auto kDelay = 40ms;
  void SetUp() override {
    Options o;
    o.memory.Plc().replyDelay = kDelay;
    sim_ = std::make_unique<PlcSimulator>(std::move(o));
    ASSERT_FALSE(sim_->Start());
    peer_ = std::make_unique<RawPeer>(sim_->port());
    ASSERT_EQ(peer_->Open(), 240);
  }
  static Bytes readOf(uint16_t ref, uint32_t byte) { return Data(ReadPdu({Item{0x02, 1, 1, 0x84, byte * 8}}, ref)); }

  std::unique_ptr<PlcSimulator> sim_;
  std::unique_ptr<RawPeer> peer_;
};

TEST_F(Delayed, NoReplyLeavesBeforeTheDelay) {
  ASSERT_FALSE(sim_->WriteBytes(0x84, 1, 7, Bytes{0x5A}));
  for (int i = 0; i < 3; ++i) {
    const auto sent = Clock::now();
    auto reply = peer_->Exchange(readOf(0x0100, 7));
    const auto took = Clock::now() - sent;
    ASSERT_TRUE(reply) << i;
    auto items = ParseReadReply(*reply);
    ASSERT_TRUE(items) << i;
    EXPECT_EQ((*items)[0].data, Bytes{0x5A});
    EXPECT_GE(took, kDelay) << i;
  }
}

TEST_F(Delayed, JobsOfOneConnectionAreAnsweredOneAfterTheOtherInOrder) {
  // Five requests in one send: a CPU takes them up one at a time, so the
  // last reply comes no sooner than five delays after they went out.
  Bytes burst;
  for (uint16_t k = 0; k < 5; ++k) {
    ASSERT_FALSE(sim_->WriteBytes(0x84, 1, k, Bytes{static_cast<uint8_t>(0x10 + k)}));
    const Bytes one = readOf(static_cast<uint16_t>(0x0200 + k), k);
    burst.insert(burst.end(), one.begin(), one.end());
  }
  const auto sent = Clock::now();
  ASSERT_TRUE(peer_->Send(burst));
  for (uint16_t k = 0; k < 5; ++k) {
    auto reply = peer_->Frame();
    const auto took = Clock::now() - sent;
    ASSERT_TRUE(reply) << k;
    EXPECT_EQ(U16At(*reply, 11), 0x0200 + k) << "answered in the order asked";
    auto items = ParseReadReply(*reply);
    ASSERT_TRUE(items) << k;
    EXPECT_EQ((*items)[0].data, Bytes{static_cast<uint8_t>(0x10 + k)});
    EXPECT_GE(took, kDelay * (k + 1)) << "reply " << k << " waited for those before it";
  }
}

}  // namespace
}  // namespace plcsim::test
