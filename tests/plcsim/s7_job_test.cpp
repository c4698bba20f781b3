// AnswerJob on its own: every reply, whatever the request bytes, is an ack-data
// PDU whose header lengths add up to its size and that echoes the reference.
#include <gtest/gtest.h>

#include <random>

#include "plcsim/s7_job.h"
#include "raw_peer.h"

namespace plcsim::test {
namespace {

void expectWellFormed(std::span<const uint8_t> req, const JobReply& r) {
  if (r.drop || r.s7.empty()) return;
  ASSERT_GE(r.s7.size(), kHeaderSize);
  EXPECT_EQ(r.s7[0], 0x32);
  EXPECT_EQ(r.s7[1], 0x03);
  EXPECT_EQ(U16At(r.s7, 4), U16At(req, 4)) << "reference echoed";
  EXPECT_EQ(kHeaderSize + U16At(r.s7, 6) + U16At(r.s7, 8), r.s7.size()) << "lengths add up";
}

TEST(AnswerJob, MutatedRequestsGetWellFormedReplies) {
  std::vector<Bytes> seeds = {
      SetupPdu(240),
      ReadPdu({Item{0x02, 4, 1, 0x84, 0}, Item{0x01, 1, 0, 0x83, 3}, Item{0x1E, 2, 0, 0x1E, 1}}),
      WritePdu({BytesWrite(0x83, 0, 0, {1, 2, 3}),
                {{0x01, 1, 0, 0x82, 9}, 0x03, 1, {1}},
                {{0x1F, 1, 0, 0x1F, 0}, 0x09, 4, {0, 0, 1, 0}}}),
  };
  std::mt19937 rng(20261215);
  Memory mem;
  for (int round = 0; round < 20000; ++round) {
    Bytes req = seeds[round % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % req.size();
      switch (rng() % 4) {
        case 0: req[at] = static_cast<uint8_t>(rng()); break;
        case 1: req.resize(at + 1); break;
        case 2: req.insert(req.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng())); break;
        case 3: req[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
      }
    }
    Session s{480, 480, {}};
    JobReply r = AnswerJob(req, s, mem);
    ASSERT_NO_FATAL_FAILURE(expectWellFormed(req, r)) << "round " << round;
    EXPECT_LE(s.pdu, 480);
  }
}

TEST(AnswerJob, NonJobPdusAreIgnoredOrDropped) {
  Memory mem;
  Session s;
  Bytes ack = SetupPdu(240);
  ack[1] = 0x03;  // an acknowledgement from the peer needs no answer
  EXPECT_TRUE(AnswerJob(ack, s, mem).s7.empty());
  EXPECT_FALSE(AnswerJob(ack, s, mem).drop);
  Bytes notS7 = SetupPdu(240);
  notS7[0] = 0x33;
  EXPECT_TRUE(AnswerJob(notS7, s, mem).drop);
  EXPECT_TRUE(AnswerJob(Bytes{0x32, 0x01, 0x00}, s, mem).drop) << "shorter than a header";
  Bytes userdata = Job(7, Bytes{0x00, 0x01});
  userdata[1] = 0x07;
  // Userdata is answered as userdata; a parameter cut short is refused in
  // the response's error word.
  auto r = AnswerJob(userdata, s, mem);
  EXPECT_EQ(r.kind, JobKind::Other);
  ASSERT_GE(r.s7.size(), 22u);
  EXPECT_EQ(r.s7[1], 0x07);
  EXPECT_EQ(U16At(r.s7, 20), kErrSyntax);
}

}  // namespace
}  // namespace plcsim::test
