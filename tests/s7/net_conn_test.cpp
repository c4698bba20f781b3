#include "s7/net_conn.h"

#include <gtest/gtest.h>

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
  ASSERT_FALSE(c.Write(Bytes{1}));
  Bytes buf(4);
  core::Error err = c.ReadFull(buf, true);
  EXPECT_EQ(err.Message(), "read tcp " + c.LocalAddr() + "->" + c.RemoteAddr() + ": connection reset by peer");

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
  if (err.Message().ends_with("connection reset by peer")) err = c.Write(Bytes{1});
  EXPECT_TRUE(err.Message().ends_with(": broken pipe")) << err.Message();
  EXPECT_TRUE(err.Message().starts_with("write tcp 127.0.0.1:")) << err.Message();
}

TEST(NetConn, DialErrorsNameTheAddress) {
  auto conn = s7::NetConn::Dial("no-port", 1s);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "dial tcp no-port: address no-port: missing port in address");
  conn = s7::NetConn::Dial("host.invalid:102", 5s);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Message().starts_with("dial tcp host.invalid:102: lookup host.invalid: "))
      << conn.error().Message();
}

}  // namespace
