/*
 * Runs real diagnostics servers on ports picked by the system and queries them over HTTP. A server
 * is used in a fixed order: Listen opens the socket, Port tells which port it got, Serve blocks on
 * a thread of its own, and Stop makes Serve return so that the thread can be joined. The metrics
 * test feeds a Metrics object and checks that the pages follow its state, including a change made
 * while the server runs. The remaining tests need no serving thread, since they look at the
 * address text, the bound interface and the errors from Listen.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <thread>

#include "sdk/runtime/diagnostics.h"
#include "sdk/runtime/metrics.h"
#include "sdk/runtime/observe.h"

namespace runtime {
namespace {

// A host containing a colon is bracketed so that the port can be told apart, and empty parts stay
// empty: "" and "" give ":". The port is joined as text and may be a name.
TEST(DiagnosticsAddress, BracketsHostsWithColons) {
  struct Case {
    const char *host, *port, *want;
  };
  const Case cases[] = {
      {"::1", "6060", "[::1]:6060"},
      {"", "", ":"},
      {"127.0.0.1", "80", "127.0.0.1:80"},
      {"fe80::1%eth0", "", "[fe80::1%eth0]:"},
      {"localhost", "pprof", "localhost:pprof"},
  };
  for (const auto& c : cases) EXPECT_EQ(DiagnosticsAddress(c.host, c.port), c.want);
}

TEST(DiagnosticsServer, ServesProcessPagesUntilStopped) {
  DiagnosticsServer server;
  ASSERT_FALSE(server.Listen("127.0.0.1", ""));  // a port chosen by the system
  ASSERT_GT(server.Port(), 0);
  // Written by the serving thread and read only after the join, so it needs no lock.
  core::Error served;
  std::thread t([&] { served = server.Serve(); });

  httplib::Client http("127.0.0.1", server.Port());
  auto status = http.Get("/debug/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_NE(status->body.find("Pid:"), std::string::npos);
  auto threads = http.Get("/debug/threads");
  ASSERT_TRUE(threads);
  // At least this thread and the server's.
  EXPECT_GE(std::count(threads->body.begin(), threads->body.end(), '\n'), 2);
  EXPECT_EQ(http.Get("/nothing")->status, 404);

  // Serve blocks until this call, so joining first would hang. A requested stop is not an error.
  server.Stop();
  t.join();
  EXPECT_FALSE(served);
}

// Local address of the listening TCP socket on `port` from /proc/net/tcp
// (hexadecimal, e.g. "0100007F" for 127.0.0.1), or empty.
std::string listeningAddress(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  // Holds a colon, four hexadecimal digits and the terminator. Port 6060 becomes ":17AC".
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream cols(line);
    std::string slot, local, remote, state;
    cols >> slot >> local >> remote >> state;
    // For "0100007F:17AC" the last five characters are compared with the port and the first eight
    // returned. The size check keeps the subtraction from wrapping around on a short column.
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want) return local.substr(0, 8);
  }
  return "";
}

TEST(DiagnosticsServer, AnEmptyHostListensOnLoopbackOnly) {
  DiagnosticsServer server;
  ASSERT_FALSE(server.Listen("", ""));
  EXPECT_EQ(listeningAddress(server.Port()), "0100007F");
  // The second server shows that the lookup can tell the two bindings apart.
  DiagnosticsServer any;
  ASSERT_FALSE(any.Listen("0.0.0.0", ""));
  EXPECT_EQ(listeningAddress(any.Port()), "00000000") << "all interfaces only when asked for";
}

TEST(DiagnosticsServer, ServesMetricsLivenessAndReadiness) {
  auto metrics = std::make_shared<Metrics>();
  metrics->Device("t1", "pump1")->ReadSucceeded(std::chrono::milliseconds(3), 1);
  int streams = 0;
  // The callback reads the local variable when asked, so changing it later changes the readiness
  // answer.
  metrics->Link().SetStreamSource([&] { return streams; });
  metrics->Bus().Connected(true);
  DiagnosticsServer server(DiagnosticsSourcesOf(metrics));
  ASSERT_FALSE(server.Listen("127.0.0.1", ""));
  std::thread t([&] { (void)server.Serve(); });
  httplib::Client http("127.0.0.1", server.Port());

  auto m = http.Get("/metrics");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 200);
  EXPECT_EQ(m->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(m->body.find(R"(s7_driver_polls_succeeded_total{device="pump1",table="t1"} 1)"), std::string::npos)
      << m->body;
  EXPECT_EQ(http.Get("/healthz")->status, 200);

  // The bus is already connected and the stream count is 0, so the link is the only reason given.
  auto notReady = http.Get("/readyz");
  ASSERT_TRUE(notReady);
  EXPECT_EQ(notReady->status, 503);
  EXPECT_EQ(notReady->body, R"({"ready":false,"reasons":["link down"]})");
  streams = 7;
  auto ready = http.Get("/readyz");
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, R"({"ready":true,"reasons":[]})");

  server.Stop();
  t.join();
  // The Metrics object is destroyed after the local counter, so the callback that refers to the
  // counter is removed first.
  metrics->Link().SetStreamSource(nullptr);
}

TEST(DiagnosticsServer, ListenFailures) {
  // Stays alive through the loop, which keeps its port occupied for the case that asks for it
  // again.
  DiagnosticsServer first;
  ASSERT_FALSE(first.Listen("127.0.0.1", ""));
  const std::string taken = std::to_string(first.Port());
  struct Case {
    const char* host;
    std::string port;
  };
  // In turn a port that is no number, one above 65535, one already in use, and a host that does
  // not resolve.
  const Case cases[] = {
      {"127.0.0.1", "pprof"}, {"127.0.0.1", "70000"}, {"127.0.0.1", taken}, {"no.such.host.invalid", "1"}};
  for (const auto& c : cases) {
    DiagnosticsServer s;
    auto err = s.Listen(c.host, c.port);
    ASSERT_TRUE(err) << c.host << " " << c.port;
    EXPECT_NE(err.Message().find(DiagnosticsAddress(c.host, c.port)), std::string::npos) << err.Message();
  }
}

}  // namespace
}  // namespace runtime
