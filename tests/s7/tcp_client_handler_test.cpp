/*
 * Drives the S7 TCP client handler over real loopback sockets, with a scripted server playing the
 * PLC. A script reads and writes frames on one accepted connection and has to follow the handler's
 * order: connection request, confirm, negotiation, negotiation reply, then data frames. Connect
 * runs the opening part, and Send carries one request and hands back its reply. Timeout,
 * IdleTimeout and IdleQueue are plain fields, so the moment a test sets them decides which
 * exchange they affect. When a script returns, the connection drops, and several tests use that as
 * their fault.
 */
#include "s7/tcp_client_handler.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "s7/net_errors.h"
#include "s7_test_util.h"
#include "sdk/core/format.h"
#include "sdk/logger/sink.h"

namespace {

using s7::Bytes;
using s7test::ScriptedServer;
using namespace std::chrono_literals;

// Gives an unconnected handler, so a test can still set its time-outs, logger or idle queue before
// calling Connect. The two TSAPs go into the connection request in this order, the third argument
// at bytes 16 and 17, the fourth at bytes 20 and 21.
std::unique_ptr<s7::TCPClientHandler> handlerFor(const ScriptedServer& srv) {
  return s7::NewTCPClientHandler("127.0.0.1", srv.port(), 0x0100, 0x0102);
}

// Answers the connection request and the negotiation the way a PLC does.
void openSession(int fd, uint16_t pdu = 240) {
  // An empty frame means that no request arrived, so the script gives up instead of answering
  // something that was not asked.
  if (ScriptedServer::ReadFrame(fd).empty()) return;
  ScriptedServer::Write(fd, s7test::ConnectConfirm());
  if (ScriptedServer::ReadFrame(fd).empty()) return;
  ScriptedServer::Write(fd, s7test::NegotiationReply(pdu));
}

// Polls a condition that another thread makes true; the bound only keeps a
// broken build from hanging.
template <typename F>
bool eventually(F cond) {
  // At least 20 seconds of polling in 1 ms steps. The condition is asked once more after the loop,
  // so a change during the last sleep still counts.
  for (int i = 0; i < 20000 && !cond(); ++i) std::this_thread::sleep_for(1ms);
  return cond();
}

TEST(NewTCPClientHandler, BuildsAddressAndTSAPs) {
  auto h = s7::NewTCPClientHandler("10.0.0.5", 102, 0x0101, 0x0201);
  EXPECT_EQ(h->Address, "10.0.0.5:102");
  EXPECT_EQ(h->Timeout, 10s);
  EXPECT_EQ(h->IdleTimeout, 60s);
  EXPECT_EQ(h->ConnectionType, 1);
  EXPECT_EQ(h->PDULength.load(), 0);
  // The request can be built without a connection. Each TSAP is stored high byte first: 0x0201
  // becomes 02 at byte 20 and 01 at byte 21.
  Bytes cr = h->ConnectionRequest();
  ASSERT_EQ(cr.size(), 22u);
  EXPECT_EQ(cr[16], 0x01);
  EXPECT_EQ(cr[17], 0x01);
  EXPECT_EQ(cr[20], 0x02);
  EXPECT_EQ(cr[21], 0x01);
  // Only the low 16 bits of a TSAP count.
  Bytes cut = s7::NewTCPClientHandler("h", 1, 0x7A0B0C, -1)->ConnectionRequest();
  // 0x7A0B0C loses its top byte and leaves 0B 0C; -1 has all bits set and leaves FF FF.
  EXPECT_EQ((Bytes{cut[16], cut[17], cut[20], cut[21]}), (Bytes{0x0B, 0x0C, 0xFF, 0xFF}));
}

TEST(TCPClientHandler, ConnectNegotiatesAndExchanges) {
  Bytes cr, negotiation, request;
  const Bytes reply = s7test::AreaReadReply({1, 2, 3});
  ScriptedServer srv([&](int fd) {
    cr = ScriptedServer::ReadFrame(fd);
    ScriptedServer::Write(fd, s7test::ConnectConfirm(0xD0, 0x55));  // other TSAPs are fine
    negotiation = ScriptedServer::ReadFrame(fd);
    ScriptedServer::Write(fd, s7test::NegotiationReply(240));
    request = ScriptedServer::ReadFrame(fd);
    // Keep-alives ahead of the reply are consumed.
    Bytes out = s7test::CotpOnlyFrame();
    Bytes more = s7test::CotpOnlyFrame();
    out.insert(out.end(), more.begin(), more.end());
    out.insert(out.end(), reply.begin(), reply.end());
    // Both keep-alives and the reply leave in a single write, so the handler has to cut the byte
    // stream at the frame lengths and cannot take one read for one message.
    ScriptedServer::Write(fd, out);
    ScriptedServer::WaitClosed(fd);
  });
  auto h = handlerFor(srv);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE on Connect, Verify or Close
  // means success. The result of Send is the other way round: true means a reply is there.
  ASSERT_FALSE(h->Connect());
  EXPECT_EQ(h->PDULength.load(), 240);
  EXPECT_EQ(h->NegotiatedPDULength(), 240);
  // The field follows the latest frame received: the confirm carried 0xD0, and the negotiation
  // reply after it is a data frame, 0xF0.
  EXPECT_EQ(h->LastPDUType.load(), 0xF0);

  const Bytes req = s7test::FrameOfLength(31);
  auto got = h->Send(req);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, reply);
  EXPECT_FALSE(h->Verify(req, *got));
  ASSERT_FALSE(h->Close());
  EXPECT_FALSE(h->Close()) << "closing a closed handler succeeds";

  EXPECT_EQ(cr, h->ConnectionRequest());
  Bytes wantNegotiation(s7::s7PDUNegotiationTelegram.begin(), s7::s7PDUNegotiationTelegram.end());
  // 0x01E0 is 480, the PDU length asked for, high byte first. The server granted 240, so the
  // request and the agreed value cannot be mixed up here.
  wantNegotiation[23] = 0x01;
  wantNegotiation[24] = 0xE0;
  EXPECT_EQ(negotiation, wantNegotiation);
  EXPECT_EQ(request, req);
}

// One scripted opening with its expected outcome. An empty err stands for a successful Connect,
// and pdu is the value PDULength must hold afterwards, 0 when nothing was agreed.
struct ConnectCase {
  const char* name;
  std::optional<Bytes> confirm;      // nullopt: close instead of answering
  std::optional<Bytes> negotiation;  // nullopt: close instead of answering
  std::string err;
  bool stdoutLine;
  int pdu;
};

// Failures fall into two stages with different messages: those of the confirm, then those of the
// negotiation. A confirm of the wrong length also prints a line, while one of 22 bytes with the
// wrong type does not.
TEST(TCPClientHandler, ConnectFailures) {
  // 23 is one byte more than the 22 a confirm must have.
  Bytes cc23 = s7test::FrameOfLength(23);
  Bytes neg26 = s7test::FrameOfLength(26);
  const std::vector<ConnectCase> cases = {
      {"confirm of another PDU type", s7test::ConnectConfirm(0xE0), std::nullopt, "errIsoConnect", false, 0},
      {"confirm of 23 bytes", cc23, std::nullopt, "ISO : Invalid PDU received", true, 0},
      {"no confirm", std::nullopt, std::nullopt, "ISO : Invalid PDU received", true, 0},
      {"negotiation of 26 bytes", s7test::ConnectConfirm(), neg26, "CLI : Error in PDU negotiation", false, 0},
      {"negotiation error class", s7test::ConnectConfirm(), s7test::NegotiationReply(240, 0x8104),
       "CLI : Error in PDU negotiation", false, 0},
      {"negotiation error code", s7test::ConnectConfirm(), s7test::NegotiationReply(240, 0x0001),
       "CLI : Error in PDU negotiation", false, 0},
      {"granted 0", s7test::ConnectConfirm(), s7test::NegotiationReply(0), "CLI : Error in PDU negotiation", false, 0},
      {"no negotiation reply", s7test::ConnectConfirm(), std::nullopt, "CLI : Error in PDU negotiation", false, 0},
      // A grant above the 480 asked for is held to 480, the largest reply frame we accept.
      {"granted 960", s7test::ConnectConfirm(), s7test::NegotiationReply(960), "", false, 480},
  };
  for (const auto& c : cases) {
    ScriptedServer srv([&](int fd) {
      ScriptedServer::ReadFrame(fd);
      // Returning drops the connection, which is how a missing optional plays a peer that hangs up
      // instead of answering.
      if (!c.confirm) return;
      ScriptedServer::Write(fd, *c.confirm);
      // Byte 5 holds the PDU type. After a confirm of the wrong length or type the script expects
      // no negotiation request, so it just waits for the client to close.
      if (c.confirm->size() != 22 || (*c.confirm)[5] != 0xD0) return ScriptedServer::WaitClosed(fd);
      ScriptedServer::ReadFrame(fd);
      if (!c.negotiation) return;
      ScriptedServer::Write(fd, *c.negotiation);
      ScriptedServer::WaitClosed(fd);
    });
    auto h = handlerFor(srv);
    ::testing::internal::CaptureStdout();
    core::Error err = h->Connect();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(err.Message(), c.err) << c.name;
    EXPECT_EQ(out, c.stdoutLine ? "isoConnect error, size != 22\n" : "") << c.name;
    EXPECT_EQ(h->PDULength.load(), c.pdu) << c.name;
    // Connected tells whether the handler holds a stream, not whether the peer is still there: in
    // the "no confirm" case the server has already hung up.
    EXPECT_TRUE(h->Connected()) << c.name << ": a failed opening exchange leaves the stream attached";
    // Needed after a failed Connect too, since the stream is still attached and a script sitting
    // in WaitClosed waits for this end to close.
    h->Close();
  }
}

TEST(TCPClientHandler, UnansweredConnectionRequestIsAnInvalidPDU) {
  ScriptedServer srv([](int fd) { ScriptedServer::WaitClosed(fd); });
  auto h = handlerFor(srv);
  // Set before Connect, because here the wait for the confirm itself has to expire. The expiry
  // surfaces as an invalid PDU, unlike in Send, where the deadline error comes through.
  h->Timeout = 100ms;
  ::testing::internal::CaptureStdout();
  core::Error err = h->Connect();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "isoConnect error, size != 22\n");
  EXPECT_EQ(err.Message(), "ISO : Invalid PDU received");
  h->Close();
}

TEST(TCPClientHandler, ConnectAgainReusesTheStream) {
  int rounds = 0;
  ScriptedServer srv([&](int fd) {
    ScriptedServer::ReadFrame(fd);
    ScriptedServer::Write(fd, s7test::ConnectConfirm());
    ScriptedServer::ReadFrame(fd);
    ScriptedServer::Write(fd, s7test::NegotiationReply(0));  // first round fails
    ++rounds;
    // The second Connect starts over with a new connection request, so the whole opening is played
    // again on the same descriptor. Granting 200 shows that PDULength comes from this round.
    openSession(fd, 200);
    ++rounds;
    ScriptedServer::WaitClosed(fd);
  });
  auto h = handlerFor(srv);
  EXPECT_EQ(h->Connect().Message(), "CLI : Error in PDU negotiation");
  ASSERT_FALSE(h->Connect()) << "the second Connect runs on the same stream (the server accepts only one)";
  EXPECT_EQ(h->PDULength.load(), 200);
  h->Close();
}

// A port that refuses connections: bound and closed again.
int refusingPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which asks the kernel for a free one; getsockname then reads back which
  // port it chose.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(TCPClientHandler, DialFailures) {
  int port = refusingPort();
  auto h = s7::NewTCPClientHandler("127.0.0.1", port, 0x0100, 0x0102);
  core::Error err = h->Connect();
  EXPECT_EQ(err.Message(), fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", port));
  EXPECT_NE(core::As<s7::NetError>(err), nullptr);
  EXPECT_FALSE(h->Connected());
  // Without a stream Send fails with this fixed text and does not dial by itself.
  EXPECT_EQ(h->Send(Bytes{1}).error().Message(), "conn为Nil");

  // A negative time-out makes the dial time out at once.
  h->Timeout = -1s;
  // The port is the same one that refused before, so the different error comes from Timeout alone,
  // which is read anew for this Connect.
  err = h->Connect();
  EXPECT_EQ(err.Message(), fmt::format("dial tcp 127.0.0.1:{}: i/o timeout", port));
  EXPECT_TRUE(core::Is(err, s7::ErrDeadlineExceeded()));
}

// Runs one exchange against a server that reads the request and then does `after`.
core::Error exchangeWith(const std::function<void(int)>& after, s7::Duration timeout = 10s,
                         std::string* log = nullptr) {
  ScriptedServer srv([&](int fd) {
    openSession(fd);
    ScriptedServer::ReadFrame(fd);
    after(fd);
  });
  auto h = handlerFor(srv);
  if (auto err = h->Connect()) return err;
  // Changed only after Connect, so the opening keeps its default of 10 seconds and a short limit
  // hits nothing but the Send under test.
  h->Timeout = timeout;
  if (log) ::testing::internal::CaptureStderr();
  auto r = h->Send(s7test::FrameOfLength(31));
  if (log) *log = ::testing::internal::GetCapturedStderr();
  h->Close();
  // An unexpected success comes back as an empty Error, which then fails the caller's check.
  return r ? core::Error() : r.error();
}

TEST(TCPClientHandler, ExchangeFailures) {
  // Read deadline passing; the failed header read is also logged with the error's type.
  std::string log;
  core::Error err = exchangeWith([](int fd) { ScriptedServer::WaitClosed(fd); }, 100ms, &log);
  EXPECT_TRUE(core::Is(err, s7::ErrDeadlineExceeded())) << err.Message();
  // The port numbers differ from run to run, so only the fixed parts around them are compared.
  EXPECT_TRUE(err.Message().starts_with("read tcp 127.0.0.1:")) << err.Message();
  EXPECT_NE(err.Message().find("->127.0.0.1:"), std::string::npos) << err.Message();
  EXPECT_TRUE(err.Message().ends_with(": i/o timeout")) << err.Message();
  EXPECT_NE(log.find("*s7::NetError"), std::string::npos) << log;
  EXPECT_NE(log.find("i/o timeout"), std::string::npos) << log;

  struct Case {
    const char* name;
    std::function<void(int)> after;
    std::function<bool(const core::Error&)> check;
  };
  // An empty action ends the script at once, so the close falls between two frames and reads as a
  // plain end of file. The frame sizes 15 and 488 lie one byte outside the accepted range of 16 to
  // 487.
  const std::vector<Case> cases = {
      {"closed before the reply", [](int) {}, [](const core::Error& e) { return core::Is(e, core::Eof()); }},
      {"closed mid-frame",
       [](int fd) {
         Bytes r = s7test::AreaReadReply({1, 2, 3});
         // The length field still announces the full frame, so the handler waits for two more
         // bytes and meets the end of the stream inside a frame.
         r.resize(r.size() - 2);
         ScriptedServer::Write(fd, r);
       },
       [](const core::Error& e) { return core::Is(e, core::UnexpectedEof()); }},
      {"reset",
       [](int fd) {
         // Lingering switched on with a time of zero makes close send a reset instead of an
         // orderly end.
         linger l{1, 0};
         setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
       },
       [](const core::Error& e) { return e.Message().ends_with(": connection reset by peer"); }},
      {"frame of 488 bytes", [](int fd) { ScriptedServer::Write(fd, s7test::FrameOfLength(488)); },
       [](const core::Error& e) { return e.Message() == "s7: invalid pdu"; }},
      {"frame of 15 bytes", [](int fd) { ScriptedServer::Write(fd, s7test::FrameOfLength(15)); },
       [](const core::Error& e) { return e.Message() == "s7: invalid pdu"; }},
  };
  for (const auto& c : cases) {
    core::Error e = exchangeWith(c.after);
    EXPECT_TRUE(c.check(e)) << c.name << ": " << e.Message();
  }
}

TEST(TCPClientHandler, FrameLimitsAreAccepted) {
  // 487 is the largest PDU of 480 plus 7 bytes of TPKT and COTP header. Both limits are inclusive.
  for (size_t len : {16u, 487u}) {
    Bytes reply = s7test::FrameOfLength(len);
    ScriptedServer srv([&](int fd) {
      openSession(fd);
      ScriptedServer::ReadFrame(fd);
      ScriptedServer::Write(fd, reply);
      ScriptedServer::WaitClosed(fd);
    });
    auto h = handlerFor(srv);
    ASSERT_FALSE(h->Connect());
    auto r = h->Send(s7test::FrameOfLength(31));
    ASSERT_TRUE(r) << len << ": " << r.error().Message();
    EXPECT_EQ(*r, reply);
    h->Close();
  }
}

TEST(TCPClientHandler, IdleStreamIsClosedAndTraced) {
  const Bytes reply = s7test::AreaReadReply({4, 5});
  ScriptedServer srv([&](int fd) {
    openSession(fd);
    ScriptedServer::ReadFrame(fd);
    ScriptedServer::Write(fd, reply);
    ScriptedServer::WaitClosed(fd);
  });
  // Declared before the handler, so it is destroyed after it and outlives the logger that writes
  // into it.
  std::ostringstream trace;
  auto h = handlerFor(srv);
  h->Logger = std::make_shared<logger::Logger>(
      logger::NewLogger(logger::Config{}, std::make_shared<logger::OstreamSink>(trace)));
  ASSERT_FALSE(h->Connect());
  // Shortened only now, so that a slow machine cannot close the stream between
  // the opening exchanges; the next Send re-arms the timer with it.
  h->IdleTimeout = 50ms;
  ASSERT_TRUE(h->Send(s7test::FrameOfLength(31)));
  ASSERT_TRUE(eventually([&] { return !h->Connected(); }));
  // An idle close leaves the handler as if it had never been connected: Send reports the missing
  // stream and does not reconnect.
  EXPECT_EQ(h->Send(Bytes{1}).error().Message(), "conn为Nil");
  const std::string text = trace.str();
  Bytes cr = h->ConnectionRequest();
  EXPECT_NE(text.find("s7: sending " + core::HexSpaced(cr)), std::string::npos) << text;
  EXPECT_NE(text.find("s7: received " + core::HexSpaced(s7test::ConnectConfirm())), std::string::npos) << text;
  EXPECT_NE(text.find("s7: received " + core::HexSpaced(reply)), std::string::npos) << text;
  EXPECT_NE(text.find("s7: closing connection due to idle timeout: "), std::string::npos) << text;
  EXPECT_EQ(h->PDULength.load(), 240) << "the PDU length outlives the stream";
}

// All streams share one idle-close thread. A stream whose PLC does not
// answer holds its lock for the whole exchange; its idle check must not wait
// for it there, or no other stream would be closed meanwhile. The check runs
// when that exchange ends and measures from the exchange's start.
TEST(TCPClientHandler, AnIdleCheckDuringAHungExchangeHoldsUpNoOtherStream) {
  // A queue of its own puts the idle checks of just these two handlers on one thread. It has to be
  // in place before Connect, which already arms the timer.
  auto queue = std::make_shared<core::TimerQueue>();
  ScriptedServer silent([&](int fd) {
    openSession(fd);
    ScriptedServer::ReadFrame(fd);  // never answered
    ScriptedServer::WaitClosed(fd);
  });
  const Bytes reply = s7test::AreaReadReply({4, 5});
  ScriptedServer answering([&](int fd) {
    openSession(fd);
    ScriptedServer::ReadFrame(fd);
    ScriptedServer::Write(fd, reply);
    ScriptedServer::WaitClosed(fd);
  });
  auto hung = handlerFor(silent);
  auto idle = handlerFor(answering);
  hung->IdleQueue = queue;
  idle->IdleQueue = queue;
  ASSERT_FALSE(hung->Connect());
  ASSERT_FALSE(idle->Connect());
  // The hung stream's check comes due after 20 ms, ahead of the other's at 100 ms. If it waited
  // for the lock, the second close would come only after about 3 seconds.
  hung->Timeout = 3s;
  hung->IdleTimeout = 20ms;
  idle->IdleTimeout = 100ms;

  auto exchange = std::async(std::launch::async, [&] { return hung->Send(s7test::FrameOfLength(31)); });
  ASSERT_TRUE(idle->Send(s7test::FrameOfLength(31)));
  ASSERT_TRUE(eventually([&] { return !idle->Connected(); }));
  // A wait of zero only asks for the state; timeout means that the hung Send is still running.
  EXPECT_EQ(exchange.wait_for(0s), std::future_status::timeout)
      << "the idle stream was closed only after the hung exchange had ended";

  auto result = exchange.get();
  EXPECT_FALSE(result.ok());
  // Asked without polling, because the postponed check has to be done by the time Send returns.
  EXPECT_FALSE(hung->Connected()) << "the check that came due during the exchange runs as it ends";
}

TEST(TCPClientHandler, ConcurrentSendsAreSerialised) {
  constexpr int kThreads = 6, kEach = 25;
  ScriptedServer srv([](int fd) {
    openSession(fd);
    for (;;) {  // echo every request as its reply
      Bytes f = ScriptedServer::ReadFrame(fd);
      if (f.empty()) return;
      ScriptedServer::Write(fd, f);
    }
  });
  auto h = handlerFor(srv);
  ASSERT_FALSE(h->Connect());
  std::atomic<int> mismatches{0};
  {
    // The threads join at the end of this block, before the counter is compared and the handler
    // closed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // The fill byte runs from 0 to 149 and differs for each of the 150 requests, and sizes
          // range from 20 to 57 bytes. A reply handed to the wrong thread therefore never equals
          // its request.
          Bytes req = s7test::DataFrame(Bytes(20 + t * 7 + i % 3, static_cast<uint8_t>(t * kEach + i)));
          auto r = h->Send(req);
          if (!r || *r != req) ++mismatches;
        }
      });
    }
  }
  EXPECT_EQ(mismatches.load(), 0);
  h->Close();
}

// The texts the handler's trace lines are made of.
TEST(TraceText, DurationsAndBytes) {
  const std::vector<std::pair<s7::Duration, std::string>> cases = {
      {0s, "0s"},        {999ns, "999ns"}, {1500ns, "1.5\u00b5s"},
      {250ms, "250ms"},  {1500ms, "1.5s"}, {60500ms, "1m0.5s"},
      {3600s, "1h0m0s"}, {-2s, "-2s"},     {61s + 1ns, "1m1.000000001s"},
  };
  // Units below the largest one are kept even when zero, as in 1h0m0s, and fractions lose their
  // trailing zeros, so 60500 ms gives 1m0.5s.
  for (const auto& [d, text] : cases) EXPECT_EQ(core::FormatGoDuration(d), text);
  EXPECT_EQ(core::HexSpaced(Bytes{0x03, 0xab, 0x00}), "03 ab 00");
  EXPECT_EQ(core::HexSpaced(Bytes{}), "");
}

// The idle close needs its queue's thread; when the system refuses it, the
// connect fails with the reason, and the process goes on.
TEST(TCPClientHandler, ARefusedIdleCloseThreadFailsTheConnect) {
  const auto refused = std::make_error_code(std::errc::resource_unavailable_try_again);
  for (bool refuse : {true, false}) {
    SCOPED_TRACE(refuse ? "refused" : "granted");
    ScriptedServer srv([](int fd) {
      openSession(fd);
      ScriptedServer::WaitClosed(fd);
    });
    auto h = handlerFor(srv);
    // The last argument starts the queue's thread. Throwing from it imitates a system without
    // threads to spare, and Connect must turn that exception into an Error.
    h->IdleQueue = std::make_shared<core::TimerQueue>(nullptr, [&](std::function<void()> fn) {
      if (refuse) throw std::system_error(refused);
      return std::thread(std::move(fn));
    });
    core::Error err = h->Connect();
    if (refuse) {
      EXPECT_EQ(err.Message(), "idle timer: " + refused.message());
      // Unlike a failed opening exchange, this failure leaves no stream attached.
      EXPECT_FALSE(h->Connected());
    } else {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(h->Connected());
    }
    h->Close();
  }
}

}  // namespace
