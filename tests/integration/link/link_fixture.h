/*
 * Declares the pieces a link test is built from and the fixture that holds them. A test adjusts
 * cfg if needed, calls StartClient, usually waits for the streams, then drives the link from
 * either end: through client for the driver's own calls, or through mgr for requests that end in
 * drv. Afterwards it reads what the simulator, the driver and the log recorded. Those records fill
 * up from other threads, so a test waits for an event before it checks the result.
 */
#pragma once
// A driver-manager simulator on loopback, a fake Driver and App, and a
// captured log: the link runs for real against them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sdk/runtime/link/client.h"
#include "sdk/runtime/config/config.h"
#include "sdk/entity/entity.h"
#include "sdk/logger/sink.h"
#include "tools/managersim/manager_sim.h"

namespace linktest {

// The upper limit for each wait here. A passing test seldom uses it up, since the waits return as
// soon as their condition holds.
inline constexpr auto kWait = std::chrono::seconds(20);

// One captured line, split into the JSON fields the tests look at. For a line that is not a JSON
// object only msg is filled.
struct LogLine {
  std::string level;
  std::string msg;
  std::string detail;
  std::string module;
};

// Keeps every log line for inspection.
class CaptureSink : public logger::Sink {
 public:
  void WriteLine(std::string_view line) override;
  // A copy, so it can be walked through while the link goes on logging.
  std::vector<LogLine> Lines() const;
  int Count(const std::string& msg, const std::string& level = "") const;
  // Waits for n or more matching lines, not for an exact number. An empty level accepts any level.
  bool WaitCount(const std::string& msg, int n, const std::string& level = "") const;

 private:
  // Mutable because the const readers also have to lock and wait.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<LogLine> lines_;
};

// A driver whose answers depend on the request: Run with command "throw"
// throws, "nan" returns a result JSON cannot hold, "meet" waits until two
// Run calls are inside at once.
class FakeDriver : public runtime::Driver {
 public:
  core::Result<core::Value> BatchRun(const core::Context& ctx, runtime::App& app,
                                     const entity::BatchCommand& cmd) override;
  core::Result<core::Value> Debug(const core::Context& ctx, runtime::App& app, const core::Bytes& data) override;
  core::Result<core::Value> HttpProxy(const core::Context& ctx, runtime::App& app, const std::string& type,
                                      const std::map<std::string, std::vector<std::string>>& header,
                                      const core::Bytes& data) override;
  core::Result<core::Value> Run(const core::Context& ctx, runtime::App& app, const entity::Command& cmd) override;
  core::Result<std::string> Schema(const core::Context& ctx, runtime::App& app) override;
  core::Error Start(const core::Context& ctx, runtime::App& app, const core::Bytes& config) override;
  core::Error Stop(const core::Context& ctx, runtime::App& app) override;
  core::Result<core::Value> WriteTag(const core::Context& ctx, runtime::App& app, const entity::Command& cmd) override;

  std::vector<std::string> Starts() const;
  std::vector<std::string> Calls() const;  // "Run t1/d1/s1/{...}", ...
  // Tells whether a deadline came with any call so far. Stop is the exception, as it does not look
  // at its context.
  bool sawDeadline() const { return sawDeadline_; }

 private:
  // Takes mu_ itself, so it must not be called with that mutex held.
  void record(std::string call, const core::Context& ctx);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // The number of "meet" calls that have entered Run so far, guarded by mu_.
  int inside_ = 0;
  // One entry for each Start, holding the configuration as text, in order of arrival.
  std::vector<std::string> starts_;
  std::vector<std::string> calls_;
  // Atomic because it is written and read without holding mu_.
  std::atomic<bool> sawDeadline_{false};
};

// Accepts each call and does nothing. The lookups report success but leave the output value
// untouched, so nothing can be read from it.
class FakeApp : public runtime::App {
 public:
  core::Error FindDevice(const core::Context&, const std::string&, const std::string&, core::Value*) override {
    return {};
  }
  core::Error GetCommands(const core::Context&, const std::string&, const std::string&, core::Value*) override {
    return {};
  }
  // The same project id that SetUp puts into cfg.
  std::string GetProjectId() override { return "p1"; }
  void LogDebug(const std::string&, const std::string&, const core::Value&) override {}
  void LogError(const std::string&, const std::string&, const core::Value&) override {}
  void LogInfo(const std::string&, const std::string&, const core::Value&) override {}
  void LogWarn(const std::string&, const std::string&, const core::Value&) override {}
  core::Error RunLog(const core::Context&, const entity::Log&) override { return {}; }
  // A function marked noreturn must not return, so calling it ends the test process.
  [[noreturn]] void Start(runtime::Driver&) override { std::abort(); }
  core::Error UpdateCommand(const core::Context&, const std::string&, const entity::DriverInstruct&) override {
    return {};
  }
  core::Error UpdateTableData(const core::Context&, const std::string&, const std::string&, const core::Map&) override {
    return {};
  }
  core::Error WriteEvent(const core::Context&, const entity::Event&) override { return {}; }
  core::Error WritePoints(const core::Context&, const entity::Point&) override { return {}; }
  core::Error WriteWarning(const core::Context&, const entity::Warn&) override { return {}; }
  core::Error WriteWarningRecovery(const core::Context&, const std::string&, const std::string&,
                                   const entity::WarnRecovery&) override {
    return {};
  }
};

// All members are created anew for each test, so recorded calls, answers and settings do not carry
// over.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Creates and starts the link against the simulator.
  void StartClient();
  // Waits for the streams of all kinds together, with 7 as the usual total.
  bool WaitStreams(int n = 7);
  // The reply to a request sent by the simulator.
  std::optional<managersim::ReplyRecord> WaitReply(const core::Result<std::string>& id);
  // Lets a test subtract the health checks, which the link sends by itself, from the calls it
  // caused.
  int HealthCalls() const { return static_cast<int>(mgr.Calls("HealthCheck").size()); }

  managersim::Manager mgr;
  FakeDriver drv;
  FakeApp app;
  runtime::Config cfg;
  // SetUp replaces this with a new sink and installs that one in the logger.
  std::shared_ptr<CaptureSink> log = std::make_shared<CaptureSink>();
  // Declared last and so destroyed first, while the driver, app and simulator it works with still
  // exist. It stays empty until StartClient or the test creates it.
  std::unique_ptr<runtime::Client> client;
};

}  // namespace linktest
