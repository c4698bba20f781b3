#pragma once
// A driver under test against the in-process PLC simulator, with a recording
// App and the log lines captured.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plc_driver/s7_driver.h"
#include "plcsim/simulator.h"
#include "sdk/entity/entity.h"
#include "sdk/logger/sink.h"
#include "sdk/runtime/contracts.h"
#include "sdk/runtime/metrics.h"
#include "sdk/runtime/status/board.h"

namespace plc_driver::testing {

// Collects WritePoints and the run logs; waits on conditions over them.
class RecordingApp : public runtime::App {
 public:
  struct LogLine {
    std::string level, table, id, text;
  };

  core::Error WritePoints(const core::Context&, const entity::Point& point) override {
    std::lock_guard lock(mu_);
    points_.push_back(point);
    arrived_.push_back(std::chrono::steady_clock::now());
    cv_.notify_all();
    return point.Fields.empty() ? core::New("no fields") : core::Error();
  }
  void LogInfo(const std::string& t, const std::string& id, const core::Value& m) override { log("info", t, id, m); }
  void LogError(const std::string& t, const std::string& id, const core::Value& m) override { log("error", t, id, m); }
  void LogDebug(const std::string& t, const std::string& id, const core::Value& m) override { log("debug", t, id, m); }
  void LogWarn(const std::string& t, const std::string& id, const core::Value& m) override { log("warn", t, id, m); }

  core::Error FindDevice(const core::Context&, const std::string&, const std::string&, core::Value*) override {
    return {};
  }
  core::Error GetCommands(const core::Context&, const std::string&, const std::string&, core::Value*) override {
    return {};
  }
  std::string GetProjectId() override { return "p"; }
  runtime::Metrics* GetMetrics() override { return metrics_; }
  // Per-device metrics are kept in `m` from the next Start on.
  void UseMetrics(runtime::Metrics* m) { metrics_ = m; }
  runtime::status::Board* GetStatusBoard() override { return board_; }
  // Devices are put on `b` from the next Start on.
  void UseStatusBoard(runtime::status::Board* b) { board_ = b; }
  core::Error RunLog(const core::Context&, const entity::Log&) override { return {}; }
  [[noreturn]] void Start(runtime::Driver&) override { std::abort(); }
  core::Error UpdateCommand(const core::Context&, const std::string&, const entity::DriverInstruct&) override {
    return {};
  }
  core::Error UpdateTableData(const core::Context&, const std::string&, const std::string&, const core::Map&) override {
    return {};
  }
  core::Error WriteEvent(const core::Context&, const entity::Event&) override { return {}; }
  core::Error WriteWarning(const core::Context&, const entity::Warn&) override { return {}; }
  core::Error WriteWarningRecovery(const core::Context&, const std::string&, const std::string&,
                                   const entity::WarnRecovery&) override {
    return {};
  }

  // Forgets what was recorded so far.
  void Clear() {
    std::lock_guard lock(mu_);
    points_.clear();
    arrived_.clear();
    logs_.clear();
  }
  std::vector<entity::Point> Points() {
    std::lock_guard lock(mu_);
    return points_;
  }
  std::vector<entity::Point> PointsOf(const std::string& id) {
    std::vector<entity::Point> out;
    for (auto& p : Points()) {
      if (p.ID == id) out.push_back(p);
    }
    return out;
  }
  // When each of the device's points reached the app, oldest first: the
  // time its poll published it.
  std::vector<std::chrono::steady_clock::time_point> ArrivalsOf(const std::string& id) {
    std::lock_guard lock(mu_);
    std::vector<std::chrono::steady_clock::time_point> out;
    for (size_t i = 0; i < points_.size(); ++i) {
      if (points_[i].ID == id) out.push_back(arrived_[i]);
    }
    return out;
  }
  std::vector<LogLine> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  bool HasLog(const std::string& level, const std::string& text) {
    for (const auto& l : Logs()) {
      if (l.level == level && l.text == text) return true;
    }
    return false;
  }
  // Waits (generously) until pred holds over the recorded points.
  bool WaitPoints(const std::function<bool(const std::vector<entity::Point>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return pred(points_); });
  }
  bool WaitLog(const std::string& level, const std::string& text, bool prefix = false) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& l : logs_) {
        if (l.level == level && (prefix ? l.text.rfind(text, 0) == 0 : l.text == text)) return true;
      }
      return false;
    });
  }

 private:
  void log(const char* level, const std::string& t, const std::string& id, const core::Value& m) {
    std::lock_guard lock(mu_);
    logs_.push_back({level, t, id, m.is<std::string>() ? m.get<std::string>() : std::string()});
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  runtime::Metrics* metrics_ = nullptr;
  runtime::status::Board* board_ = nullptr;
  std::vector<entity::Point> points_;
  std::vector<std::chrono::steady_clock::time_point> arrived_;  // of points_[i]
  std::vector<LogLine> logs_;
};

// Keeps the log lines' messages so tests can look for a text.
class CaptureSink : public logger::Sink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  bool Contains(const std::string& fragment) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
  // Waits (generously) for a line holding the fragment; lines are written
  // by the poll threads.
  bool WaitContains(const std::string& fragment) {
    for (int i = 0; i < 2000; ++i) {
      if (Contains(fragment)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  size_t Count(const std::string& fragment) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(fragment) != std::string::npos;
    return n;
  }
  std::string Matching(const std::string& fragment) {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) {
      if (l.find(fragment) != std::string::npos) out += l;
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// One device's JSON for the configuration document.
std::string deviceJson(const std::string& id, uint16_t port, const std::string& tags, double interval = 0.05,
                       const std::string& localTsap = "0101", const std::string& remoteTsap = "0201");
std::string configJson(const std::vector<std::string>& devices, const std::string& table = "tb");
// Several tables, each with its devices.
std::string tablesJson(const std::vector<std::pair<std::string, std::vector<std::string>>>& tables);
// A tag of V memory (area 132) unless another area is given.
std::string tagJson(const std::string& id, const std::string& type, int start, int bit = 0, int area = 132,
                    int amount = 0);

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  core::Error start(const std::string& doc);
  // Replaces the driver with a fresh one (its polls no longer count).
  void newDriver();
  // Waits (generously) until the driver holds `n` open connections: a Start
  // opens them in the background.
  bool waitConnections(size_t n);
  // Finds a field of a point by tag id.
  static const entity::Field* field(const entity::Point& p, const std::string& tagId);

  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  plcsim::PlcSimulator plc_;
  RecordingApp app_;
  std::atomic<int64_t> group_{15};
  // "s7.blockRead" as a test sets it before a Start; unset: the setting's own
  // default.
  std::optional<bool> blockRead_;
  std::unique_ptr<S7Driver> driver_;
};

}  // namespace plc_driver::testing
