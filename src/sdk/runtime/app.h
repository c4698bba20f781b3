#pragma once
// The runtime object behind the App contract: owns the bus, the platform link
// and the previous-value cache of publication.
#include <csignal>
#include <functional>
#include <memory>
#include <string>

#include "sdk/core/concurrent_map.h"
#include "sdk/runtime/config/config.h"
#include "sdk/runtime/contracts.h"
#include "sdk/runtime/metrics.h"
#include "sdk/mq/mq.h"

namespace convert {
class RangeBounds;
}
namespace forward {
class Forwarder;
}

namespace runtime {

class Client;

class Application : public App {
 public:
  // `cfg` must outlive the object (the process-wide Cfg in production, a local
  // record in tests). `bus` may be a test double.
  Application(Config& cfg, std::shared_ptr<mq::MQ> bus, std::function<void()> cleanAction);
  ~Application() override;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Forwarded to the platform link; they fail while no link exists.
  core::Error FindDevice(const core::Context& ctx, const std::string& table, const std::string& id,
                         core::Value* out) override;
  core::Error GetCommands(const core::Context& ctx, const std::string& table, const std::string& id,
                          core::Value* out) override;
  core::Error RunLog(const core::Context& ctx, const entity::Log& log) override;
  core::Error UpdateCommand(const core::Context& ctx, const std::string& id,
                            const entity::DriverInstruct& instruct) override;
  core::Error UpdateTableData(const core::Context& ctx, const std::string& table, const std::string& id,
                              const core::Map& data) override;
  core::Error WriteEvent(const core::Context& ctx, const entity::Event& event) override;

  std::string GetProjectId() override;
  Metrics* GetMetrics() override { return metrics.get(); }
  status::Board* GetStatusBoard() override { return board.get(); }

  [[noreturn]] void Start(Driver& driver) override;

  // Start without the process parts: creates and starts the link, calls
  // `waitStop` (which returns the signal that ended the wait), then stops the
  // driver, the link and the bus. Returns the signal.
  int Run(Driver& driver, const std::function<int()>& waitStop);

  // Publication (defined with the publication code).
  core::Error WritePoints(const core::Context& ctx, const entity::Point& point) override;
  core::Error WriteWarning(const core::Context& ctx, const entity::Warn& warn) override;
  core::Error WriteWarningRecovery(const core::Context& ctx, const std::string& tableId, const std::string& recordId,
                                   const entity::WarnRecovery& recovery) override;
  void Log(const std::string& topic, const core::Value& msg);
  void LogDebug(const std::string& table, const std::string& id, const core::Value& message) override;
  void LogError(const std::string& table, const std::string& id, const core::Value& message) override;
  void LogInfo(const std::string& table, const std::string& id, const core::Value& message) override;
  void LogInfoPoint(const std::string& table, const std::string& id, std::string_view prefix,
                    const entity::Point& point) override;
  void LogWarn(const std::string& table, const std::string& id, const core::Value& message) override;

  Config& cfg;
  std::shared_ptr<mq::MQ> mq;
  std::function<void()> clean;
  std::unique_ptr<Client> cli;
  core::ConcurrentMap<std::string, double> cacheValue;
  // Range bounds as decimals, under the same keys as cacheValue; an entry is
  // rebuilt when its tag's range no longer has the bounds it was built from,
  // which is how a new configuration replaces it.
  core::ConcurrentMap<std::string, std::shared_ptr<const convert::RangeBounds>> rangeBounds;
  // Shared with the diagnostics endpoint, which may outlive a test's app.
  std::shared_ptr<Metrics> metrics;
  // The status page's model, shared with the diagnostics endpoint likewise.
  std::shared_ptr<status::Board> board;
  // Store and forward of points and warnings; null unless mq.buffer.enable.
  std::shared_ptr<forward::Forwarder> forwarder;
};

// Start-up: Init, checks, logger, start-up log line, bus, diagnostics endpoint.
// Ends the process with status 2 on failure. Blocks the stop signals first so
// that every thread started afterwards leaves them to Start.
std::unique_ptr<Application> NewApp(int argc, char** argv);

// Blocks SIGINT and SIGTERM in the calling thread (and the threads it starts).
void BlockStopSignals();
// Waits for SIGINT or SIGTERM (blocked beforehand) and returns it.
int WaitStopSignal();
// "interrupt", "terminated" or the system's name of the signal.
std::string SignalName(int sig);

}  // namespace runtime
