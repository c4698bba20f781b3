// Fault injection: each fault changes the reply as announced, hits only the
// requests it targets and clears itself after `times` replies.
#include <gtest/gtest.h>

#include "plcsim/simulator.h"
#include "raw_peer.h"

namespace plcsim::test {
namespace {

using namespace std::chrono_literals;

// Runs a simulator with one negotiated raw connection, sets a fault on it, sends a request and
// looks at the bytes that come back. Most checks use fixed frame offsets or compare with a clean
// reply taken before the fault was set, so the fault must be set after that exchange and before
// the request it is to hit. Where no reply arrives, the tests watch the simulator's statistics or
// wait for the connection to close. A second group of checks follows a read counter through clean
// and faulty replies.
class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(sim_.Start());
    peer_ = std::make_unique<RawPeer>(sim_.port());
    ASSERT_EQ(peer_->Open(), 240);
    // These are the four V bytes that readRequest asks for, so the data part of a clean reply is
    // known and not all zero.
    ASSERT_FALSE(sim_.WriteBytes(0x84, 1, 0, Bytes{1, 2, 3, 4}));
  }
  // The default reference is fixed, so two clean replies to this request are equal byte for byte.
  // Tests that must tell replies apart pass their own reference.
  Bytes readRequest(uint16_t ref = 0x0500) { return Data(ReadPdu({Item{0x02, 4, 1, 0x84, 0}}, ref)); }
  Bytes writeRequest() { return Data(WritePdu({BytesWrite(0x83, 0, 0, {7})})); }

  PlcSimulator sim_;
  std::unique_ptr<RawPeer> peer_;
};

TEST_F(Faults, RepliesAreAlteredAsAnnounced) {
  auto clean = peer_->Exchange(readRequest());
  ASSERT_TRUE(clean);
  // 4 TPKT + 3 COTP + 12 S7 header + 2 parameter + 4 item header + 4 data bytes = 29. The S7
  // header therefore starts at offset 7, its PDU reference is at 11, its error word at 17, the
  // item count at 20 and the first item's return code at 21.
  ASSERT_EQ(clean->size(), 29u);

  struct Case {
    const char* name;
    Fault fault;
    std::function<void(const Bytes&)> check;
  } cases[] = {
      {"truncate", Fault{.kind = FaultKind::Truncate, .keepBytes = 20},
       [&](const Bytes& f) {
         ASSERT_EQ(f.size(), 20u);
         EXPECT_EQ(U16At(f, 2), 20) << "TPKT length matches the cut";
         // The comparison starts at 4 because the length in bytes 2 and 3 is rewritten from 29 to
         // 20.
         EXPECT_TRUE(std::equal(f.begin() + 4, f.end(), clean->begin() + 4));
       }},
      {"garbage", Fault{.kind = FaultKind::Garbage},
       [&](const Bytes& f) {
         EXPECT_EQ(f.size(), clean->size());
         // Byte 7 is the S7 protocol id, 0x32 in a proper reply, so the frame arrives whole but is
         // no longer S7.
         EXPECT_NE(f[7], 0x32);
         EXPECT_NE(f, *clean);
       }},
      {"header error", Fault{.kind = FaultKind::HeaderError, .errorWord = 0xD209},
       [&](const Bytes& f) {
         EXPECT_EQ(U16At(f, 17), 0xD209);
         EXPECT_TRUE(std::equal(f.begin() + 19, f.end(), clean->begin() + 19)) << "items kept";
       }},
      {"wrong item count", Fault{.kind = FaultKind::WrongItemCount, .itemCountDelta = 2},
       [&](const Bytes& f) {
         // One real item plus a delta of 2 gives 3, while the unchanged size shows that no items
         // were added.
         EXPECT_EQ(f[20], 3);
         EXPECT_EQ(f.size(), clean->size());
       }},
      {"wrong PDU reference", Fault{.kind = FaultKind::WrongPduRef, .pduRefDelta = 3},
       [&](const Bytes& f) {
         // The request's 0x0500 plus the delta 3.
         EXPECT_EQ(U16At(f, 11), 0x0503);
         EXPECT_TRUE(std::equal(f.begin() + 13, f.end(), clean->begin() + 13)) << "header and items otherwise kept";
       }},
      {"item code", Fault{.kind = FaultKind::ItemCode, .itemCode = 0x00},
       [&](const Bytes& f) {
         // Just the return code changes: the four data bytes still follow a code that is not
         // success.
         EXPECT_EQ(f[21], 0x00);
         EXPECT_EQ((*clean)[21], 0xFF);
         EXPECT_TRUE(std::equal(f.begin() + 22, f.end(), clean->begin() + 22)) << "the rest kept";
       }},
  };
  for (auto& c : cases) {
    // One shot per case: the first exchange uses the fault up, and the second must equal the clean
    // reply, which also keeps a case from leaking into the next.
    c.fault.times = 1;
    sim_.SetFault(c.fault);
    auto got = peer_->Exchange(readRequest());
    ASSERT_TRUE(got) << c.name;
    c.check(*got);
    auto after = peer_->Exchange(readRequest());
    ASSERT_TRUE(after) << c.name;
    EXPECT_EQ(*after, *clean) << c.name << ": the fault cleared itself";
  }
}

TEST_F(Faults, CotpOnlyFramesPrecedeTheReply) {
  sim_.SetFault(Fault{.kind = FaultKind::CotpFrames, .times = 1, .cotpFrames = 3});
  ASSERT_TRUE(peer_->Send(readRequest()));
  for (int i = 0; i < 3; ++i) {
    auto f = peer_->Frame();
    ASSERT_TRUE(f);
    // A bare frame is 4 TPKT bytes and 3 COTP bytes with no S7 data; 0xF0 marks a COTP data unit.
    // A client has to read past these to reach the real reply.
    EXPECT_EQ(f->size(), 7u);
    EXPECT_EQ((*f)[5], 0xF0);
  }
  auto reply = peer_->Frame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 29u);
}

TEST_F(Faults, NoAnswerSwallowsTheRequest) {
  sim_.SetFault(Fault{.kind = FaultKind::NoAnswer, .times = 1});
  ASSERT_TRUE(peer_->Send(readRequest(0x0A01)));
  // The swallowed request is still counted as a read. Waiting for that count shows it was received
  // before the second request goes out.
  ASSERT_TRUE(sim_.WaitFor([](const Stats& s) { return s.read == 1; }, 10s));
  auto reply = peer_->Exchange(readRequest(0x0A02));
  ASSERT_TRUE(reply);
  // The two requests differ in their reference, so a late answer to the first would show up here
  // as 0x0A01.
  EXPECT_EQ(U16At(*reply, 11), 0x0A02) << "the first request got no reply";
}

TEST_F(Faults, DropClosesTheConnectionAndLaterOnesWork) {
  sim_.SetFault(Fault{.kind = FaultKind::Drop, .times = 1});
  ASSERT_TRUE(peer_->Send(readRequest()));
  EXPECT_TRUE(peer_->ClosedByPeer());
  // The old connection is gone, so a new one is needed. It is served normally because the single
  // shot was spent on the drop.
  RawPeer again(sim_.port());
  ASSERT_EQ(again.Open(), 240);
  EXPECT_TRUE(again.Exchange(readRequest()));
}

TEST_F(Faults, DropMidReplySendsPartOfTheFrameThenCloses) {
  auto clean = peer_->Exchange(readRequest());
  ASSERT_TRUE(clean);
  sim_.SetFault(Fault{.kind = FaultKind::DropMidReply, .times = 1, .keepBytes = 12});
  ASSERT_TRUE(peer_->Send(readRequest()));
  // Exactly keepBytes bytes are read. They still announce a length of 29, unlike a truncated
  // reply, whose length is patched to match the cut.
  Bytes got(12);
  ASSERT_TRUE(peer_->Read(got.data(), got.size()));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), clean->begin())) << "the start of the real reply, length unpatched";
  EXPECT_TRUE(peer_->ClosedByPeer());
}

TEST_F(Faults, LatencyHoldsTheReplyAndStopCutsItShort) {
  sim_.SetFault(Fault{.kind = FaultKind::Latency, .delay = std::chrono::hours(1)});
  ASSERT_TRUE(peer_->Send(readRequest()));
  // Stop must meet a request that is already being held. Without this wait it could run before the
  // simulator had read the request, and the delay would not be exercised.
  ASSERT_TRUE(sim_.WaitFor([](const Stats& s) { return s.read == 1; }, 10s));
  sim_.Stop();  // must not wait the hour
  EXPECT_TRUE(peer_->ClosedByPeer()) << "closed without a reply";
}

TEST_F(Faults, ShortLatencyStillAnswers) {
  sim_.SetFault(Fault{.kind = FaultKind::Latency, .times = 1, .delay = 20ms});
  auto reply = peer_->Exchange(readRequest());
  ASSERT_TRUE(reply);
  // Checks that the full reply arrives, not how long it took.
  EXPECT_EQ(reply->size(), 29u);
}

TEST_F(Faults, OnlyTargetedRequestsAreHit) {
  // No times is given, so this fault stays set until the next SetFault replaces it. The read must
  // pass it untouched and the write must hit it.
  sim_.SetFault(Fault{.kind = FaultKind::HeaderError, .on = FaultTarget::Write, .errorWord = 0x8500});
  auto read = peer_->Exchange(readRequest());
  ASSERT_TRUE(read);
  EXPECT_EQ(U16At(*read, 17), 0);
  auto write = peer_->Exchange(writeRequest());
  ASSERT_TRUE(write);
  EXPECT_EQ(U16At(*write, 17), 0x8500);

  sim_.SetFault(Fault{.kind = FaultKind::HeaderError, .on = FaultTarget::Setup, .errorWord = 0x8104});
  // A setup request is also answered on a connection that has already negotiated, so no new peer
  // is needed here.
  auto setup = peer_->Exchange(Data(SetupPdu(240)));
  ASSERT_TRUE(setup);
  EXPECT_EQ(U16At(*setup, 17), 0x8104);

  RawPeer before(sim_.port());
  // Gives the connect confirm to compare with, and must run before the connect fault is set.
  auto clean = before.Exchange(ConnectRequest());
  ASSERT_TRUE(clean);
  sim_.SetFault(Fault{.kind = FaultKind::Garbage, .on = FaultTarget::Connect});
  RawPeer after(sim_.port());
  auto cc = after.Exchange(ConnectRequest());
  ASSERT_TRUE(cc);
  EXPECT_EQ(cc->size(), 22u);
  EXPECT_NE(*cc, *clean);
}

// Every reply that a fault touched is logged by the value of the read
// counter it carried; the others went out as built.
TEST(FaultsOnCountedReads, EachSpoiltReplyIsLoggedByItsCounterValue) {
  Options o;
  // Makes the four bytes at V offset 0 a read counter; the request below reads exactly that dword.
  o.memory.Plc().readCounters = {0};
  PlcSimulator sim(std::move(o));
  ASSERT_FALSE(sim.Start());
  auto peer = std::make_unique<RawPeer>(sim.port());
  ASSERT_EQ(peer->Open(), 240);
  const Bytes request = Data(ReadPdu({Item{0x06, 1, 1, 0x84, 0}}));
  // Waits until the counter has moved on and no value is still being sent. A reply can reach the
  // peer before the simulator has finished its own record of it, so the log is read only after
  // this.
  auto settled = [&](uint32_t next) {
    return sim.WaitFor(
        [&](const Stats& s) { return s.readCounters[0].next == next && s.readCounters[0].sending.empty(); }, 10s);
  };
  struct Step {
    const char* name;
    Fault fault;  // kind None: a clean reply
    bool answered;
  } steps[] = {
      {"clean", {}, true},
      {"garbage", {.kind = FaultKind::Garbage}, true},
      {"delayed", {.kind = FaultKind::Latency, .delay = 20ms}, true},
      {"clean after faults", {}, true},
      {"header error", {.kind = FaultKind::HeaderError}, true},
      {"swallowed", {.kind = FaultKind::NoAnswer}, false},
      {"dropped", {.kind = FaultKind::Drop}, false},
      {"on a new connection", {}, true},
  };
  uint32_t next = 0;
  for (const auto& st : steps) {
    peer = std::make_unique<RawPeer>(sim.port());  // a drop leaves nothing to go on with
    ASSERT_EQ(peer->Open(), 240) << st.name;
    Fault f = st.fault;
    f.times = 1;
    // Set after Open, so the connect and setup exchange cannot meet the fault. A clean step sets
    // kind None.
    sim.SetFault(f);
    if (st.answered) {
      ASSERT_TRUE(peer->Exchange(request)) << st.name;
    } else {
      ASSERT_TRUE(peer->Send(request)) << st.name;
    }
    // The counter advances for unanswered requests too, which is why next grows by one in every
    // step, across new connections as well.
    ASSERT_TRUE(settled(++next)) << st.name;
  }
  const Stats s = sim.GetStats();
  // The eight steps carry the values 0 to 7. Clean ones are 0, 3 and 7; a merely delayed reply (2)
  // counts as spoilt, as do the swallowed (5) and dropped (6) ones.
  EXPECT_EQ(s.readCounters[0].spoilt, (std::deque<uint32_t>{1, 2, 4, 5, 6}));
  sim.ResetStats();
  EXPECT_TRUE(sim.GetStats().readCounters[0].spoilt.empty());
  EXPECT_EQ(sim.GetStats().readCounters[0].next, next) << "the counter stays where it stands";
}

TEST_F(Faults, TimesCountsRepliesThenClears) {
  sim_.SetFault(Fault{.kind = FaultKind::HeaderError, .times = 2, .errorWord = 0x8404});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(U16At(peer_->Exchange(readRequest()).value(), 17), 0x8404) << i;
  EXPECT_EQ(U16At(peer_->Exchange(readRequest()).value(), 17), 0);
  // Without times the default -1 applies, so the fault does not run out by itself; three replies
  // in a row show it, and ClearFault ends it.
  sim_.SetFault(Fault{.kind = FaultKind::HeaderError, .errorWord = 0x8404});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(U16At(peer_->Exchange(readRequest()).value(), 17), 0x8404) << "until replaced";
  sim_.ClearFault();
  EXPECT_EQ(U16At(peer_->Exchange(readRequest()).value(), 17), 0);
}

}  // namespace
}  // namespace plcsim::test
