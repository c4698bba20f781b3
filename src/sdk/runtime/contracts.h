#pragma once
// The two contracts between the runtime and a concrete driver: the runtime
// calls Driver when the driver manager asks for something; the driver calls App
// to publish data, warnings and run logs, and to reach the platform.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/context.h"
#include "sdk/core/error.h"
#include "sdk/core/result.h"
#include "sdk/core/value.h"

namespace entity {
struct BatchCommand;
struct Command;
struct DriverInstruct;
struct Event;
struct Log;
struct Point;
struct Warn;
struct WarnRecovery;
}  // namespace entity

namespace runtime {

class App;
class Metrics;
namespace status {
class Board;
}

// Operations may run concurrently from several threads (see each stream).
// Faults thrown from them are caught by the request handlers and answered 400.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual core::Result<core::Value> BatchRun(const core::Context& ctx, App& app, const entity::BatchCommand& cmd) = 0;
  virtual core::Result<core::Value> Debug(const core::Context& ctx, App& app, const core::Bytes& data) = 0;
  virtual core::Result<core::Value> HttpProxy(const core::Context& ctx, App& app, const std::string& type,
                                              const std::map<std::string, std::vector<std::string>>& header,
                                              const core::Bytes& data) = 0;
  virtual core::Result<core::Value> Run(const core::Context& ctx, App& app, const entity::Command& cmd) = 0;
  virtual core::Result<std::string> Schema(const core::Context& ctx, App& app) = 0;
  virtual core::Error Start(const core::Context& ctx, App& app, const core::Bytes& config) = 0;
  virtual core::Error Stop(const core::Context& ctx, App& app) = 0;
  virtual core::Result<core::Value> WriteTag(const core::Context& ctx, App& app, const entity::Command& cmd) = 0;
};

class App {
 public:
  virtual ~App() = default;
  // `out` receives the decoded JSON record.
  virtual core::Error FindDevice(const core::Context& ctx, const std::string& table, const std::string& id,
                                 core::Value* out) = 0;
  virtual core::Error GetCommands(const core::Context& ctx, const std::string& table, const std::string& id,
                                  core::Value* out) = 0;
  virtual std::string GetProjectId() = 0;
  virtual void LogDebug(const std::string& table, const std::string& id, const core::Value& message) = 0;
  virtual void LogError(const std::string& table, const std::string& id, const core::Value& message) = 0;
  virtual void LogInfo(const std::string& table, const std::string& id, const core::Value& message) = 0;
  // LogInfo of `prefix` followed by the %+v text of `point`. A point's text
  // grows with its tags: the runtime writes it straight into the message
  // rather than building it apart first.
  virtual void LogInfoPoint(const std::string& table, const std::string& id, std::string_view prefix,
                            const entity::Point& point);
  virtual void LogWarn(const std::string& table, const std::string& id, const core::Value& message) = 0;
  virtual core::Error RunLog(const core::Context& ctx, const entity::Log& log) = 0;
  // Starts the link, waits for a stop signal, shuts down and ends the process.
  [[noreturn]] virtual void Start(Driver& driver) = 0;
  virtual core::Error UpdateCommand(const core::Context& ctx, const std::string& id,
                                    const entity::DriverInstruct& instruct) = 0;
  virtual core::Error UpdateTableData(const core::Context& ctx, const std::string& table, const std::string& id,
                                      const core::Map& data) = 0;
  virtual core::Error WriteEvent(const core::Context& ctx, const entity::Event& event) = 0;
  virtual core::Error WritePoints(const core::Context& ctx, const entity::Point& point) = 0;
  virtual core::Error WriteWarning(const core::Context& ctx, const entity::Warn& warn) = 0;
  virtual core::Error WriteWarningRecovery(const core::Context& ctx, const std::string& tableId,
                                           const std::string& recordId, const entity::WarnRecovery& recovery) = 0;
  // The runtime's metrics, or null where there are none (test doubles).
  virtual Metrics* GetMetrics() { return nullptr; }
  // The status page's board, or null where there is none (test doubles).
  virtual status::Board* GetStatusBoard() { return nullptr; }
};

}  // namespace runtime
