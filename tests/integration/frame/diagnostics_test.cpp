#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "sdk/driver/diagnostics.h"

namespace driver {
namespace {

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

  server.Stop();
  t.join();
  EXPECT_FALSE(served);
}

TEST(DiagnosticsServer, ListenFailures) {
  DiagnosticsServer first;
  ASSERT_FALSE(first.Listen("127.0.0.1", ""));
  const std::string taken = std::to_string(first.Port());
  struct Case {
    const char *host;
    std::string port;
  };
  const Case cases[] = {{"127.0.0.1", "pprof"}, {"127.0.0.1", "70000"}, {"127.0.0.1", taken}, {"no.such.host.invalid", "1"}};
  for (const auto& c : cases) {
    DiagnosticsServer s;
    auto err = s.Listen(c.host, c.port);
    ASSERT_TRUE(err) << c.host << " " << c.port;
    EXPECT_NE(err.Message().find(DiagnosticsAddress(c.host, c.port)), std::string::npos) << err.Message();
  }
}

}  // namespace
}  // namespace driver
