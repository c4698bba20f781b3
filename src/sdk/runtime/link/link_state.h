#pragma once
// Shared state of the platform link. Threads started by the link (stream
// loops, request handlers) keep it alive and are counted, so that the Client
// can wait for all of them before the App and Driver go away.
#include "sdk/runtime/link/link_conn.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "sdk/core/context.h"
#include "sdk/core/error.h"
#include "sdk/core/thread_starter.h"
#include "sdk/runtime/config/config.h"
#include "sdk/runtime/contracts.h"
#include "sdk/runtime/link/table_lookup.h"

namespace runtime {

// Streams the health check expects to be open.
inline constexpr int32_t kStreamNumber = 7;

class LinkState : public std::enable_shared_from_this<LinkState> {
 public:
  LinkState(App& owner, Driver& served, int streams, Config& config, core::ThreadStarter starter = {})
      : app(owner), driver(served), cfg(config), streamCount(streams), starter_(core::StarterOr(std::move(starter))) {}

  App& app;
  Driver& driver;
  Config& cfg;

  std::shared_mutex lock;  // guards conn
  std::shared_ptr<LinkConn> conn;
  std::function<void()> clean;
  TableLookup lookup;
  std::atomic<int32_t> streamCount;

  std::thread supervisor;
  bool started = false;
  bool stopped = false;
  std::mutex lifeMu;  // guards started, stopped and clean

  // The connection current right now, or null before the first one.
  std::shared_ptr<LinkConn> current();

  // Runs fn on a new thread counted until it returns. When the system
  // refuses the thread, fn does not run, nothing stays counted, and the error
  // says why.
  core::Error spawn(std::function<void()> fn);
  // Waits until every spawned thread has returned.
  void waitThreads();

  // Logging context of the link: module plus the current group id.
  core::Context moduleContext(const core::Context& parent, const std::string& module) const;

  // Supervisor steps.
  void start();
  void Stop();
  core::Error run(const core::Context& ctx);
  core::Error connDriver(const core::Context& ctx);
  void close(const core::Context& ctx);
  void startSteam(const core::Context& ctx);
  void healthCheck(const core::Context& ctx);
  core::Error healthRequest(const core::Context& ctx, driver::HealthCheckResponse* resp);

  // Serving one stream until it ends; the error that ended it.
  core::Error SchemaStream(const core::Context& ctx);
  core::Error StartStream(const core::Context& ctx);
  core::Error RunStream(const core::Context& ctx);
  core::Error WriteTagStream(const core::Context& ctx);
  core::Error BatchRunStream(const core::Context& ctx);
  core::Error DebugStream(const core::Context& ctx);
  core::Error HttpProxyStream(const core::Context& ctx);

 private:
  core::ThreadStarter starter_;
  std::mutex threadsMu_;
  std::condition_variable threadsCv_;
  int threads_ = 0;
};

}  // namespace runtime
