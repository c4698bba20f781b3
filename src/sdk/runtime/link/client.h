#pragma once
// The platform link: keeps the driver connected to the driver manager, serves
// the seven request streams and makes the driver's own calls to the platform.
// The connection and its service clients are replaced at every reconnect;
// callers always use the pair current when they start.
#include <cstdint>
#include <memory>
#include <string>

#include "sdk/core/context.h"
#include "sdk/core/error.h"
#include "sdk/core/thread_starter.h"
#include "sdk/core/value.h"
#include "sdk/runtime/config/config.h"
#include "sdk/runtime/contracts.h"
#include "sdk/runtime/link/table_lookup.h"

namespace runtime {

class LinkState;

class Client {
 public:
  // `streamCount` is the starting value of the open-stream counter (0).
  // `cfg` supplies identity and link settings and must outlive the client.
  // `starter` gives the stream-loop and request threads (std::thread when
  // not set).
  Client(App& app, Driver& driver, int streamCount, Config& cfg = Cfg, core::ThreadStarter starter = {});
  // Stops the link if still running and waits for every thread it started.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the supervisor thread and returns at once.
  void start();
  // Cancels the supervisor and closes the connection; returns once closed.
  void Stop();

  // Calls to the platform; each checks its ids first and makes no call when
  // one is missing. Before the first connection they fail with an error.
  core::Error WriteEvent(const core::Context& ctx, const entity::Event& event);
  core::Error FindDevice(const core::Context& ctx, const std::string& table, const std::string& id, core::Value* out);
  core::Error GetCommands(const core::Context& ctx, const std::string& table, const std::string& id, core::Value* out);
  core::Error RunLog(const core::Context& ctx, const entity::Log& log);
  core::Error UpdateCommand(const core::Context& ctx, const std::string& id, const entity::DriverInstruct& instruct);
  core::Error UpdateTableData(const core::Context& ctx, const std::string& table, const std::string& id,
                              const core::Map& data);

  // Device-to-table lookup of the last decoded configuration.
  TableLookup& tables();
  const TableLookup& tables() const;
  // Streams open right now.
  int32_t StreamCount() const;

 private:
  std::shared_ptr<LinkState> state_;
};

}  // namespace runtime
