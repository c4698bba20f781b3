// The runtime object without the process parts: forwarding of the platform
// calls and the shutdown order around a stop signal.
#include <gtest/gtest.h>

#include <mutex>

#include "sdk/runtime/app.h"
#include "sdk/runtime/link/client.h"
#include "sdk/entity/entity.h"
#include "sdk/logger/sink.h"
#include "support/brokers.h"

namespace runtime {
namespace {

// Collects the logged text so a test can search it. Lines may arrive from threads other than the
// test's, so both methods take the mutex.
class RecordingSink : public logger::Sink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard l(mu_);
    text_.append(line);
  }
  // Returns a copy made under the lock, so the caller can measure and search it while more lines
  // come in.
  std::string text() {
    std::lock_guard l(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Records the order of the shutdown steps.
struct Steps {
  std::mutex mu;
  std::vector<std::string> seen;
  void add(std::string s) {
    std::lock_guard l(mu);
    seen.push_back(std::move(s));
  }
};

// Every method succeeds with an empty result except Stop, which records its step and returns the
// error given at construction.
class StoppingDriver : public Driver {
 public:
  StoppingDriver(Steps& steps, core::Error stopErr) : steps_(steps), stopErr_(std::move(stopErr)) {}
  core::Result<core::Value> BatchRun(const core::Context&, App&, const entity::BatchCommand&) override {
    return core::Value();
  }
  core::Result<core::Value> Debug(const core::Context&, App&, const core::Bytes&) override { return core::Value(); }
  core::Result<core::Value> HttpProxy(const core::Context&, App&, const std::string&,
                                      const std::map<std::string, std::vector<std::string>>&,
                                      const core::Bytes&) override {
    return core::Value();
  }
  core::Result<core::Value> Run(const core::Context&, App&, const entity::Command&) override { return core::Value(); }
  core::Result<std::string> Schema(const core::Context&, App&) override { return std::string(); }
  core::Error Start(const core::Context&, App&, const core::Bytes&) override { return {}; }
  // Shutdown must hand over a context without a deadline, so the driver can take the time it needs
  // to stop.
  core::Error Stop(const core::Context& ctx, App&) override {
    EXPECT_FALSE(ctx.Deadline().has_value());
    steps_.add("driver.Stop");
    return stopErr_;
  }
  core::Result<core::Value> WriteTag(const core::Context&, App&, const entity::Command&) override {
    return core::Value();
  }

 private:
  // Only a reference, so the Steps object has to outlive the driver.
  Steps& steps_;
  core::Error stopErr_;
};

class AppTest : public ::testing::Test {
 protected:
  // Runs once for the suite. The sink goes in first, so whatever an Application logs is captured,
  // and both tests then read the same Cfg.
  static void SetUpTestSuite() {
    sink = std::make_shared<RecordingSink>();
    logger::Config lc;
    lc.Level = 5;
    lc.Format = "text";
    logger::InitLoggerWithSink(lc, sink);
    // A driver manager that is not there: the link keeps retrying.
    Cfg.Project = "p";
    Cfg.ServiceID = "s";
    Cfg.Driver = {"d9", "s7"};
    Cfg.DriverGrpc.Host = "127.0.0.1";
    Cfg.DriverGrpc.Port = testsupport::FreePort();
    Cfg.DriverGrpc.WaitTime = std::chrono::milliseconds(50);
    Cfg.DriverGrpc.Timeout = std::chrono::seconds(2);
    Cfg.DriverGrpc.Health.RequestTime = std::chrono::seconds(1);
    Cfg.DriverGrpc.Limit = 4;
  }
  // Shared by the whole suite, so its text keeps growing from test to test and a reader has to
  // remember where its own part begins.
  static inline std::shared_ptr<RecordingSink> sink;
};

TEST_F(AppTest, PlatformCallsNeedTheLink) {
  // Run is not called here, so no link exists and each platform call below must return the same
  // fixed error, even with valid arguments.
  Application a(Cfg, nullptr, nullptr);
  EXPECT_EQ(a.GetProjectId(), "p");
  const core::Context ctx;
  core::Value out;
  const std::string want = "驱动管理连接未建立";
  EXPECT_EQ(a.WriteEvent(ctx, entity::Event{"t", "d", "e", 0, {}}).Message(), want);
  EXPECT_EQ(a.FindDevice(ctx, "t", "d", &out).Message(), want);
  EXPECT_EQ(a.GetCommands(ctx, "t", "d", &out).Message(), want);
  EXPECT_EQ(a.RunLog(ctx, entity::Log{"sn", "", 0, ""}).Message(), want);
  EXPECT_EQ(a.UpdateCommand(ctx, "id", entity::DriverInstruct{}).Message(), want);
  EXPECT_EQ(a.UpdateTableData(ctx, "t", "d", {}).Message(), want);
}

// Stop signal while the driver manager is unreachable: the driver is stopped,
// then the link, then the bus; a failing driver Stop is only logged.
TEST_F(AppTest, ShutdownOrderAfterStopSignal) {
  struct Case {
    core::Error stopErr;
    int sig;
  };
  // One case has a failing driver Stop and the other a clean one, each with a different signal, so
  // both outcomes of Stop are seen.
  const Case cases[] = {{core::New("boom"), SIGTERM}, {core::Error(), SIGINT}};
  for (const auto& c : cases) {
    Steps steps;
    StoppingDriver drv(steps, c.stopErr);
    Application a(Cfg, nullptr, [&] { steps.add("clean"); });
    // Remembers where this case's log begins. Without it the second case would still find the
    // "boom" line of the first and fail the check that the line is absent.
    const size_t mark = sink->text().size();
    // The callback stands in for waiting on a real signal: it returns the number at once, and Run
    // must pass that number back as its result.
    const int got = a.Run(drv, [&] {
      steps.add("signal");
      return c.sig;
    });
    EXPECT_EQ(got, c.sig);
    // "clean" comes last, and "driver.Stop" is listed once, so an error from Stop neither skips
    // the later step nor repeats the call.
    EXPECT_EQ(steps.seen, (std::vector<std::string>{"signal", "driver.Stop", "clean"}));
    // The link object outlives Run, which is why the next call gets the argument error and not the
    // missing-link text checked in the test above.
    ASSERT_TRUE(a.cli);
    // Calls now reach the link, which checks its arguments first.
    EXPECT_EQ(a.WriteEvent(core::Context(), entity::Event{"t", "d", "", 0, {}}).Message(), "表、设备或事件ID为空");

    const std::string log = sink->text().substr(mark);
    // Compares two truth values: the line must be present when Stop returned an error and absent
    // when it did not.
    EXPECT_EQ(log.find("驱动停止: boom") != std::string::npos, static_cast<bool>(c.stopErr)) << log;
    EXPECT_NE(log.find("关闭服务: 信号=" + SignalName(c.sig)), std::string::npos) << log;
  }
}

TEST(SignalName, StopSignals) {
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
}

}  // namespace
}  // namespace runtime
