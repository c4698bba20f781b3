// Supervisor and health check: which answers keep the link, which rebuild it.
#include "link_fixture.h"

namespace linktest {
namespace {

using managersim::StreamKind;

int opens(const managersim::Manager& m) { return static_cast<int>(m.Streams().size()); }

TEST_F(LinkTest, NotServingKeepsTheLinkQuietly) {
  mgr.SetHealth({2, {}, false});
  StartClient();
  ASSERT_TRUE(WaitStreams());
  // Several cycles, past the first stream checks (every 300 ms).
  ASSERT_TRUE(mgr.WaitUntil([&] { return HealthCalls() >= 8; }, kWait));
  ASSERT_TRUE(log->WaitCount("健康检查: 找到流数量=7", 2));
  EXPECT_EQ(opens(mgr), 7);
  EXPECT_EQ(log->Count("连接driver: 配置={Host:127.0.0.1 Port:" + std::to_string(mgr.port()) +
                       " Health:{RequestTime:10s Retry:3} WaitTime:100ms Timeout:30s Limit:4}"),
            1);
  for (const auto& l : log->Lines()) EXPECT_NE(l.level, "ERROR") << l.msg;
  // The health request names this driver.
  auto call = mgr.Calls("HealthCheck").front();
  EXPECT_EQ(call.request.at("service"), "设备");
  EXPECT_EQ(call.request.at("projectId"), "p1");
  EXPECT_EQ(call.request.at("driverId"), "d1");
  EXPECT_EQ(call.metadata.count("serviceid"), 0u);
}

TEST_F(LinkTest, ServingWithErrorsLogsEachAndKeepsTheLink) {
  mgr.SetHealth({1, {{1, "配置错误"}, {2, "x"}, {42, "新"}}, false});
  StartClient();
  ASSERT_TRUE(WaitStreams());
  ASSERT_TRUE(log->WaitCount("健康检查: code=Start,错误=配置错误", 3, "ERROR"));
  ASSERT_TRUE(log->WaitCount("健康检查: code=Run,错误=x", 3, "ERROR"));
  // A code outside the enum shows its number.
  ASSERT_TRUE(log->WaitCount("健康检查: code=42,错误=新", 3, "ERROR"));
  EXPECT_EQ(opens(mgr), 7);
}

TEST_F(LinkTest, RebuildTriggers) {
  struct Case {
    const char* name;
    std::function<void(managersim::Manager&)> arrange;
    std::string logged;
  };
  std::vector<Case> cases = {
      {"service unknown",
       [](auto& m) {
         m.SetHealth({3, {}, false});
       },
       "健康检查: 服务端未找到本驱动服务"},
      {"a stream missing", [](auto& m) { m.Refuse(StreamKind::Debug, true); },
       "健康检查: 找到流数量不匹配,应为=7,实际为=6"},
      {"every attempt fails",
       [](auto& m) {
         m.SetHealth({1, {}, true});
       },
       "健康检查: 健康检查第 4 次错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange(mgr);
    int before = opens(mgr);
    StartClient();
    ASSERT_TRUE(log->WaitCount(c.logged, 1, "ERROR"));
    // A new connection and a new set of streams follow.
    ASSERT_TRUE(log->WaitCount("健康检查: 启动", 2));
    EXPECT_TRUE(mgr.WaitUntil([&] { return opens(mgr) >= before + 8; }, kWait));
    TearDown();
    mgr.Refuse(StreamKind::Debug, false);
    mgr.SetHealth({1, {}, false});
  }
}

// Lines of the first health-check cycle run: from its start to the next one.
std::vector<LogLine> firstHealthRun(const std::vector<LogLine>& lines) {
  std::vector<LogLine> out;
  bool in = false;
  for (const auto& l : lines) {
    if (l.msg == "健康检查: 启动") {
      if (in) break;
      in = true;
    }
    if (in) out.push_back(l);
  }
  return out;
}

TEST_F(LinkTest, RetryZeroOrNegativeChecksStreamsAtFirstCycle) {
  struct Case {
    int64_t retry;
    int healthCalls;  // per cycle
  };
  for (Case c : {Case{0, 1}, Case{-1, 0}}) {
    SCOPED_TRACE(c.retry);
    SetUp();
    cfg.DriverGrpc.Health.Retry = c.retry;
    // No stream can open: the very first stream check gives up.
    for (int k = 0; k < managersim::kStreamKinds; ++k) mgr.Refuse(static_cast<StreamKind>(k), true);
    int healthBefore = HealthCalls();
    StartClient();
    ASSERT_TRUE(log->WaitCount("健康检查: 启动", 2));
    auto run = firstHealthRun(log->Lines());
    int cycles = 0, ok = 0, checks = 0, mismatch = 0;
    for (const auto& l : run) {
      cycles += l.msg == "健康检查: 开始";
      ok += l.msg == "健康检查: 正常";
      checks += l.msg.rfind("健康检查: 找到流数量=", 0) == 0;
      mismatch += l.msg.rfind("健康检查: 找到流数量不匹配,应为=7,实际为=", 0) == 0;
    }
    // Refused streams are counted for the moment they exist, so a first check
    // may still see all seven; what matters is that every cycle, the first
    // included, checks the streams, and that the run ends at a mismatch.
    ASSERT_GE(cycles, 1);
    EXPECT_EQ(checks, cycles);
    EXPECT_EQ(ok, cycles * c.healthCalls);
    EXPECT_EQ(mismatch, 1);
    if (c.retry < 0) {
      EXPECT_EQ(HealthCalls(), healthBefore);
    }
    TearDown();
    for (int k = 0; k < managersim::kStreamKinds; ++k) mgr.Refuse(static_cast<StreamKind>(k), false);
  }
}

TEST_F(LinkTest, StopWhileManagerUnreachableEndsPromptly) {
  mgr.Shutdown();
  StartClient();
  ASSERT_TRUE(log->WaitCount("健康检查: 健康检查第 1 次错误", 1, "ERROR"));
  ASSERT_TRUE(log->WaitCount("start: stream创建错误", 1, "ERROR"));
  client->Stop();
  EXPECT_EQ(log->Count("停止驱动管理连接", "INFO"), 1);
  client.reset();  // returns once every link thread has ended
  int connects = 0;
  for (const auto& l : log->Lines()) connects += l.msg.rfind("连接driver: ", 0) == 0;
  // Nothing dials after the stop.
  auto lines = log->Lines();
  size_t stopAt = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].msg == "停止驱动管理连接") stopAt = i;
  }
  for (size_t i = stopAt; i < lines.size(); ++i) EXPECT_NE(lines[i].msg.rfind("连接driver: ", 0), 0u);
  EXPECT_GE(connects, 1);
  EXPECT_EQ(log->Count("start: 通过上下文关闭stream检查"), connects);
}

TEST_F(LinkTest, LinkComesBackAfterManagerRestart) {
  mgr.SetConfig(R"({"tables":[]})");
  StartClient();
  ASSERT_TRUE(WaitStreams());
  ASSERT_TRUE(mgr.WaitUntil([&] { return drv.Starts().size() == 1; }, kWait));
  int port = mgr.port();
  mgr.Shutdown();
  ASSERT_TRUE(log->WaitCount("健康检查: 健康检查第 1 次错误", 1, "ERROR"));
  ASSERT_FALSE(mgr.Start(port));
  ASSERT_TRUE(WaitStreams());
  // The new start stream brings the configuration again.
  EXPECT_TRUE(mgr.WaitUntil([&] { return drv.Starts().size() == 2; }, kWait));
  EXPECT_TRUE(mgr.WaitUntil([&] { return client->StreamCount() == 7; }, kWait));
}

}  // namespace
}  // namespace linktest
