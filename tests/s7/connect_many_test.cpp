// Many handlers connected at once on one thread: each ends as its own
// Connect would, and one that never gets an answer holds up no other.
#include "s7/connect_many.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "s7/net_errors.h"
#include "s7_test_util.h"
#include "support/silent_listener.h"

namespace {

using s7::Bytes;
using s7test::ScriptedServer;
using namespace std::chrono_literals;

using testsupport::SilentListener;

// A port that refuses connections: bound and closed again.
int refusingPort() {
  // The port number is copied into the return value before the listener is destroyed, so the
  // caller gets a number that nothing listens on any more.
  SilentListener gone;
  return gone.port();
}

// What is left to see after an attempt. Both ways of connecting are reduced to this, so they can
// be compared field by field.
struct Outcome {
  std::string err;
  int pdu = 0;
  bool connected = false;
};

Outcome outcomeOf(s7::TCPClientHandler& h, const core::Error& err) {
  // An error tests true when there is a failure, so an empty string in err stands for success.
  return {err ? err.Message() : "", h.PDULength.load(), h.Connected()};
}

// Runs ConnectMany on a list of one handler and checks that its callback comes exactly once, with
// index 0.
Outcome connectMany(s7::TCPClientHandler& h) {
  s7::TCPClientHandler* one[] = {&h};
  // Optional, because a success is reported as an empty error: without it, a callback that never
  // came would look like a good connection.
  std::optional<core::Error> got;
  s7::ConnectMany(one, [&](size_t i, const core::Error& err) {
    EXPECT_EQ(i, 0u);
    EXPECT_FALSE(got) << "ended twice";
    got = err;
  });
  EXPECT_TRUE(got) << "never ended";
  return outcomeOf(h, got.value_or(core::New("never ended")));
}

// How the peer answers the opening: the confirm, then the negotiation reply
// (nullopt: it closes instead); `silent`: it answers nothing at all.
struct Peer {
  const char* name;
  std::optional<Bytes> confirm;
  std::optional<Bytes> negotiation;
  bool silent = false;
};

// Plays the peer's side in the order of the opening: read the request, write the confirm, read the
// negotiation request, write the reply. Returning early ends the script at that step.
void serve(const Peer& p, int fd) {
  if (p.silent) return ScriptedServer::WaitClosed(fd);
  ScriptedServer::ReadFrame(fd);
  if (!p.confirm) return;
  ScriptedServer::Write(fd, *p.confirm);
  // Anything but a lone 22-byte confirm of type 0xD0 ends the script here, and the peer then just
  // waits for the close. The case with the reply ahead also leaves here, since its negotiation
  // reply has already gone out behind the confirm.
  if (p.confirm->size() != 22 || (*p.confirm)[5] != 0xD0) return ScriptedServer::WaitClosed(fd);
  ScriptedServer::ReadFrame(fd);
  if (!p.negotiation) return;
  ScriptedServer::Write(fd, *p.negotiation);
  ScriptedServer::WaitClosed(fd);
}

// No expected texts or lengths are written down. Connect is run against an identical peer first,
// and its outcome is what ConnectMany has to match.
TEST(ConnectMany, EachHandlerEndsAsItsOwnConnectWould) {
  Bytes keepAliveFirst = s7test::CotpOnlyFrame();
  const Bytes confirm = s7test::ConnectConfirm();
  // Joined into one buffer so that both frames leave in a single write, and the reader has to find
  // the border between them itself.
  keepAliveFirst.insert(keepAliveFirst.end(), confirm.begin(), confirm.end());
  Bytes replyAhead = confirm;
  const Bytes grant = s7test::NegotiationReply(240);
  replyAhead.insert(replyAhead.end(), grant.begin(), grant.end());
  const std::vector<Peer> peers = {
      {"a PLC", confirm, s7test::NegotiationReply(240)},
      {"a keep-alive ahead of the confirm", keepAliveFirst, s7test::NegotiationReply(200)},
      {"a grant above the one asked for", confirm, s7test::NegotiationReply(960)},
      {"the negotiation reply ahead of its request", replyAhead, std::nullopt},
      {"confirm of another PDU type", s7test::ConnectConfirm(0xE0), std::nullopt},
      {"confirm of 23 bytes", s7test::FrameOfLength(23), std::nullopt},
      {"confirm of a length no frame has", Bytes{0x03, 0x00, 0x00, 0x09, 0x02, 0xD0, 0, 0, 0}, std::nullopt},
      {"no confirm", std::nullopt, std::nullopt},
      {"negotiation of 26 bytes", confirm, s7test::FrameOfLength(26)},
      {"negotiation error class", confirm, s7test::NegotiationReply(240, 0x8104)},
      {"granted 0", confirm, s7test::NegotiationReply(0)},
      {"no negotiation reply", confirm, std::nullopt},
      {"nothing answered within the time-out", std::nullopt, std::nullopt, true},
  };
  for (const auto& p : peers) {
    SCOPED_TRACE(p.name);
    // One server per handler, both following the same script, so neither attempt can disturb the
    // other.
    ScriptedServer single([&](int fd) { serve(p, fd); });
    ScriptedServer many([&](int fd) { serve(p, fd); });
    auto alone = s7::NewTCPClientHandler("127.0.0.1", single.port(), 0x0100, 0x0102);
    auto together = s7::NewTCPClientHandler("127.0.0.1", many.port(), 0x0100, 0x0102);
    // Also sets how long the silent case takes: the two attempts run one after the other, and each
    // waits out its own 200 ms.
    alone->Timeout = together->Timeout = 200ms;
    ::testing::internal::CaptureStdout();
    Outcome want = outcomeOf(*alone, alone->Connect());
    // The first capture has to be collected before the second starts, because gtest allows one
    // stdout capture at a time. What Connect prints is part of the behaviour compared.
    const std::string wantOut = ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    Outcome got = connectMany(*together);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), wantOut);
    EXPECT_EQ(got.err, want.err);
    EXPECT_EQ(got.pdu, want.pdu);
    // Connect keeps a stream whose opening failed attached; here it is closed.
    EXPECT_EQ(got.connected, want.err.empty());
    // After a failed opening the type must read 0, whatever the handler used alone has kept.
    EXPECT_EQ(together->LastPDUType.load(), want.err.empty() ? alone->LastPDUType.load() : 0);
    alone->Close();
    together->Close();
  }
}

TEST(ConnectMany, DialFailuresAreWordedAsConnectWordsThem) {
  const int port = refusingPort();
  // The port refuses, so the 10 s are not waited out; the negative value compares the wording for
  // a time-out below zero.
  for (s7::Duration timeout : {s7::Duration(10s), s7::Duration(-1s)}) {
    auto alone = s7::NewTCPClientHandler("127.0.0.1", port, 0x0100, 0x0102);
    auto together = s7::NewTCPClientHandler("127.0.0.1", port, 0x0100, 0x0102);
    alone->Timeout = together->Timeout = timeout;
    const std::string want = alone->Connect().Message();
    EXPECT_EQ(connectMany(*together).err, want);
  }
}

TEST(ConnectMany, BytesAfterTheNegotiationReplyAreTheStreamsNext) {
  // This frame goes out in the same write as the negotiation reply, so one receive may deliver
  // both. Bytes read beyond the reply must not be lost with the opening.
  const Bytes early = s7test::FrameOfLength(31);
  ScriptedServer srv([&](int fd) {
    ScriptedServer::ReadFrame(fd);
    ScriptedServer::Write(fd, s7test::ConnectConfirm());
    ScriptedServer::ReadFrame(fd);
    Bytes out = s7test::NegotiationReply(240);
    out.insert(out.end(), early.begin(), early.end());
    ScriptedServer::Write(fd, out);
    // Takes the request that Send writes but answers nothing, so the frame Send returns can only
    // be the early one.
    ScriptedServer::ReadFrame(fd);
    ScriptedServer::WaitClosed(fd);
  });
  auto h = s7::NewTCPClientHandler("127.0.0.1", srv.port(), 0x0100, 0x0102);
  ASSERT_EQ(connectMany(*h).err, "");
  auto got = h->Send(s7test::FrameOfLength(31));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, early);
  h->Close();
}

// Silent peers, more than any pool of threads would have, ahead of the
// answering ones in the list: the answering ones connect while the silent
// ones still wait, and an abort ends those at once.
TEST(ConnectMany, PeersThatNeverAnswerHoldUpNoOther) {
  // Handlers are added in this order, so indices 0 to 39 are silent and 40 to 42 answer. The
  // checks below rely on it.
  constexpr size_t kSilent = 40;
  constexpr size_t kAnswering = 3;
  std::vector<std::unique_ptr<SilentListener>> silent;
  std::vector<std::unique_ptr<ScriptedServer>> answering;
  std::vector<std::unique_ptr<s7::TCPClientHandler>> handlers;
  // Shared by all the handlers, so a single Abort call ends every attempt still waiting.
  auto abort = std::make_shared<s7::AbortSignal>();
  auto add = [&](int port) {
    handlers.push_back(s7::NewTCPClientHandler("127.0.0.1", port, 0x0100, 0x0102));
    handlers.back()->Timeout = 60s;
    handlers.back()->Abort = abort;
  };
  for (size_t i = 0; i < kSilent; ++i) {
    silent.push_back(std::make_unique<SilentListener>());
    add(silent.back()->port());
  }
  for (size_t i = 0; i < kAnswering; ++i) {
    answering.push_back(std::make_unique<ScriptedServer>([](int fd) {
      ScriptedServer::ReadFrame(fd);
      ScriptedServer::Write(fd, s7test::ConnectConfirm());
      ScriptedServer::ReadFrame(fd);
      ScriptedServer::Write(fd, s7test::NegotiationReply(240));
      ScriptedServer::WaitClosed(fd);
    }));
    add(answering.back()->port());
  }
  std::vector<s7::TCPClientHandler*> all;
  for (auto& h : handlers) all.push_back(h.get());

  // Guards ended and order, which the callback fills on the connecting thread while the test reads
  // them here.
  std::mutex mu;
  std::condition_variable cv;
  std::map<size_t, core::Error> ended;  // by handler index
  std::vector<size_t> order;
  // ConnectMany returns only when all its handlers have ended, so it needs its own thread for the
  // test to look at the state in between.
  std::thread connecting([&] {
    s7::ConnectMany(all, [&](size_t i, const core::Error& err) {
      std::lock_guard lock(mu);
      ended.emplace(i, err);
      order.push_back(i);
      cv.notify_all();
    });
  });
  {
    std::unique_lock lock(mu);
    // The bound only keeps a broken build from hanging: the silent peers'
    // time-out is far beyond it.
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return ended.size() >= kAnswering; }));
    for (size_t i = kSilent; i < handlers.size(); ++i) {
      ASSERT_TRUE(ended.contains(i)) << "answering peer " << i - kSilent << " waited for a silent one";
      EXPECT_FALSE(ended.at(i)) << ended.at(i).Message();
      EXPECT_TRUE(handlers[i]->Connected());
      EXPECT_EQ(handlers[i]->NegotiatedPDULength(), 240);
    }
    // The lock is held from the end of the wait to here, so no attempt can be added in between:
    // exactly 3 of the 43 may have ended.
    EXPECT_EQ(ended.size(), kAnswering) << "a silent peer's attempt ended before its time-out";
  }
  // Must come before the join, which would otherwise last until the silent peers' 60 s time-out.
  abort->Abort();
  connecting.join();
  // Read without the lock from here on, since the thread that wrote the map has been joined.
  ASSERT_EQ(ended.size(), handlers.size());
  for (size_t i = 0; i < kSilent; ++i) {
    EXPECT_TRUE(ended.at(i)) << "silent peer " << i;
    EXPECT_FALSE(handlers[i]->Connected());
  }
  for (auto& h : handlers) h->Close();
}

}  // namespace
