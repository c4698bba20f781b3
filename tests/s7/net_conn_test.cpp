#include "s7/net_conn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "s7/net_errors.h"
#include "s7_test_util.h"

namespace {

using s7::Bytes;
using s7test::ScriptedServer;
using namespace std::chrono_literals;

TEST(NetConn, ClosedStreamAndResetPeer) {
  ScriptedServer srv([](int fd) {
    ScriptedServer::ReadExact(fd, 1);
    linger l{1, 0};  // close with a reset
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });
  auto conn = s7::NetConn::Dial("127.0.0.1:" + std::to_string(srv.port()), 5s);
  ASSERT_TRUE(conn) << conn.error().Message();
  auto& c = **conn;
  EXPECT_TRUE(c.LocalAddr().starts_with("127.0.0.1:"));
  EXPECT_EQ(c.RemoteAddr(), "127.0.0.1:" + std::to_string(srv.port()));
  // This byte releases the session, which then closes with a reset. Until it is sent the
  // connection stays up, so the address checks above cannot race with the reset.
  ASSERT_FALSE(c.Write(Bytes{1}));
  Bytes buf(4);
  core::Error err = c.ReadFull(buf, true);
  EXPECT_EQ(err.Message(), "read tcp " + c.LocalAddr() + "->" + c.RemoteAddr() + ": connection reset by peer");

  // Closing succeeds even after the peer's reset. The three calls below then run in list order on
  // the closed connection, and a second close is an error too.
  ASSERT_FALSE(c.Close());
  struct Case {
    const char* op;
    core::Error err;
  };
  const std::vector<Case> cases = {
      {"read", c.ReadFull(buf, true)},
      {"write", c.Write(Bytes{1})},
      {"close", c.Close()},
  };
  for (const auto& k : cases) {
    EXPECT_TRUE(core::Is(k.err, s7::ErrNetClosing())) << k.op;
    EXPECT_TRUE(k.err.Message().starts_with(std::string(k.op) + " tcp ")) << k.err.Message();
    EXPECT_TRUE(k.err.Message().ends_with(": use of closed network connection")) << k.err.Message();
  }
}

TEST(NetConn, WritingToAResetPeerIsABrokenPipe) {
  ScriptedServer srv([](int fd) {
    ScriptedServer::ReadExact(fd, 1);
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });
  auto conn = s7::NetConn::Dial("127.0.0.1:" + std::to_string(srv.port()), 5s);
  ASSERT_TRUE(conn);
  auto& c = **conn;
  ASSERT_FALSE(c.Write(Bytes{1}));
  Bytes buf(1);
  (void)c.ReadFull(buf, true);  // the reset has arrived once the read fails
  // The first write after a reset may still report the reset itself.
  core::Error err = c.Write(Bytes{1});
  // A socket hands out its pending reset once; the write after that gets the broken pipe. One
  // retry is therefore enough.
  if (err.Message().ends_with("connection reset by peer")) err = c.Write(Bytes{1});
  EXPECT_TRUE(err.Message().ends_with(": broken pipe")) << err.Message();
  EXPECT_TRUE(err.Message().starts_with("write tcp 127.0.0.1:")) << err.Message();
}

// Whatever way the peer cuts the stream into segments, each read gets exactly
// its bytes in stream order; bytes read ahead for one read serve the next.
TEST(NetConn, ReadsGetTheirBytesInOrderHoweverThePeerSendsThem) {
  Bytes stream(3000);
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i * 7 + i / 251);
  struct Case {
    const char* name;
    std::vector<size_t> segments;  // what the peer sends at a time, after the request
    std::vector<size_t> reads;     // what the client asks for, in order
  };
  const std::vector<Case> cases = {
      {"two frames in one segment", {3000}, {4, 3, 100, 4, 3, 1500, 1386}},
      {"one byte a segment", std::vector<size_t>(60, 1), {4, 3, 50, 3}},
      {"header split from body", {4, 2996}, {4, 3, 2000, 993}},
      {"a read beyond the spare buffer", {10, 2990}, {4, 2900, 96}},
  };
  for (const auto& k : cases) {
    size_t total = 0;
    for (size_t r : k.reads) total += r;
    ScriptedServer srv([&k, &stream](int fd) {
      ScriptedServer::ReadExact(fd, 1);
      size_t at = 0;
      for (size_t n : k.segments) {
        ASSERT_EQ(send(fd, stream.data() + at, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
        at += n;
        if (k.segments.size() > 1) std::this_thread::sleep_for(1ms);
      }
      ScriptedServer::ReadExact(fd, 1);  // stays open until the client is done
    });
    auto conn = s7::NetConn::Dial("127.0.0.1:" + std::to_string(srv.port()), 5s);
    ASSERT_TRUE(conn) << k.name;
    auto& c = **conn;
    ASSERT_FALSE(c.SetDeadline(std::chrono::steady_clock::now() + 10s));
    ASSERT_FALSE(c.Write(Bytes{1}));
    size_t at = 0;
    for (size_t r : k.reads) {
      Bytes buf(r);
      ASSERT_FALSE(c.ReadFull(buf, true)) << k.name << " at " << at;
      EXPECT_TRUE(std::equal(buf.begin(), buf.end(), stream.begin() + static_cast<std::ptrdiff_t>(at)))
          << k.name << " at " << at;
      at += r;
    }
    EXPECT_EQ(at, total);
    ASSERT_FALSE(c.Write(Bytes{1}));
  }
}

TEST(NetConn, DialErrorsNameTheAddress) {
  auto conn = s7::NetConn::Dial("no-port", 1s);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "dial tcp no-port: address no-port: missing port in address");
  // The `.invalid` domain is reserved and does not resolve. The text after the host name depends
  // on the system's resolver, so just the prefix is compared.
  conn = s7::NetConn::Dial("host.invalid:102", 5s);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Message().starts_with("dial tcp host.invalid:102: lookup host.invalid: "))
      << conn.error().Message();
}

// Whether `f` is ready within `limit`.
template <typename T>
bool within(std::future<T>& f, std::chrono::milliseconds limit) {
  // A deferred future would report `deferred` here and not `ready`, so callers start their work
  // with `std::launch::async`.
  return f.wait_for(limit) == std::future_status::ready;
}

// A restart fires the abort signal of the old configuration: whatever its
// sockets are waiting for ends at once, not at the 30 s time-out.
TEST(NetConn, AnAbortEndsAWaitingReadAtOnceAndRefusesLaterDials) {
  ScriptedServer srv([](int fd) { ScriptedServer::WaitClosed(fd); });  // reads, never answers
  const std::string addr = "127.0.0.1:" + std::to_string(srv.port());
  auto abort = std::make_shared<s7::AbortSignal>();
  auto conn = s7::NetConn::Dial(addr, 30s, abort);
  ASSERT_TRUE(conn) << conn.error().Message();
  auto& c = **conn;
  ASSERT_FALSE(c.SetDeadline(std::chrono::steady_clock::now() + 30s));
  ASSERT_FALSE(c.Write(Bytes{1}));
  auto read = std::async(std::launch::async, [&] {
    Bytes buf(4);
    return c.ReadFull(buf, true);
  });
  ASSERT_FALSE(within(read, 200ms)) << "the peer never answers: the read must wait";
  abort->Abort();
  ASSERT_TRUE(within(read, 3000ms));
  EXPECT_TRUE(read.get());
  EXPECT_TRUE(abort->Aborted());

  // The signal stays set after the first abort: a new dial with it fails although the server's
  // port is still listening.
  auto later = s7::NetConn::Dial(addr, 30s, abort);
  ASSERT_FALSE(later);
  EXPECT_TRUE(core::Is(later.error(), s7::ErrAborted())) << later.error().Message();
  EXPECT_EQ(later.error().Message(), "dial tcp " + addr + ": operation was canceled");
  // Closing also ends the session's `WaitClosed`; the server's destructor joins that thread and
  // would otherwise hang.
  EXPECT_FALSE(c.Close());
}

TEST(NetConn, AnAbortEndsAConnectStillWaitingForTheHandshake) {
  // A listener with a full accept queue drops further handshakes, so a
  // connect waits as it would for a PLC that is switched off.
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lfd, 0), 0);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  std::vector<std::unique_ptr<s7::NetConn>> fillers;
  // Dials until one fails, which means the accept queue is full. The successful connections are
  // kept in `fillers` because nobody accepts them and each holds its place in the queue; the short
  // time-out limits the cost of the failing dial.
  for (int i = 0; i < 4; ++i) {
    auto f = s7::NetConn::Dial(addr, 300ms);
    if (!f) break;
    fillers.push_back(std::move(f).value());
  }
  auto abort = std::make_shared<s7::AbortSignal>();
  auto dial = std::async(std::launch::async, [&] { return s7::NetConn::Dial(addr, 30s, abort); });
  if (within(dial, 500ms)) {
    close(lfd);
    GTEST_SKIP() << "this system completes handshakes beyond the accept queue";
  }
  abort->Abort();
  ASSERT_TRUE(within(dial, 3000ms));
  auto r = dial.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), s7::ErrAborted())) << r.error().Message();
  close(lfd);
}

}  // namespace
