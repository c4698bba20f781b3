/*
 * Keeps a connection to the driver manager going from one supervisor thread and lends it to
 * callers. Each round of the supervisor connects, starts the streams, stays in the health check
 * until that returns, then cancels the streams and closes. `lock` guards the connection pointer,
 * `lifeMu` the start and stop flags, and `threadsMu_` the count of spawned threads that the Client
 * destructor waits for.
 */
#include "sdk/runtime/link/client.h"

#include <algorithm>
#include <climits>

#include "sdk/runtime/link/link_state.h"
#include "sdk/logger/logger.h"

namespace runtime {

namespace {

// Limit in MiB as bytes, within what the transport accepts.
int limitBytes(int64_t mib) {
  if (mib <= 0) return 0;
  // INT_MAX >> 20 is 2047, so 2046 gives 2145386496 bytes and 2047 or more gives INT_MAX. Testing
  // before the shift keeps a huge setting from overflowing.
  if (mib >= (int64_t{INT_MAX} >> 20)) return INT_MAX;
  return static_cast<int>(mib << 20);
}

}  // namespace

// ---- LinkState: supervisor ----

std::shared_ptr<LinkConn> LinkState::current() {
  std::shared_lock l(lock);
  return conn;
}

// The thread is counted before it starts, so waitThreads cannot miss it. The captured `self` keeps
// the state alive until the thread has counted itself out.
core::Error LinkState::spawn(std::function<void()> fn) {
  {
    std::lock_guard l(threadsMu_);
    ++threads_;
  }
  auto self = shared_from_this();
  try {
    starter_([self, fn = std::move(fn)] {
      fn();
      std::lock_guard l(self->threadsMu_);
      if (--self->threads_ == 0) self->threadsCv_.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    // Uncounted again, or the Client would wait for it for ever.
    std::lock_guard l(threadsMu_);
    if (--threads_ == 0) threadsCv_.notify_all();
    return core::New(e.what());
  }
  return {};
}

void LinkState::waitThreads() {
  std::unique_lock l(threadsMu_);
  threadsCv_.wait(l, [&] { return threads_ == 0; });
}

core::Context LinkState::moduleContext(const core::Context& parent, const std::string& module) const {
  core::Context ctx = logger::NewModuleContext(parent, module);
  std::string group = cfg.GetGroupID();
  if (!group.empty()) ctx = logger::NewGroupContext(ctx, group);
  return ctx;
}

void LinkState::start() {
  std::lock_guard l(lifeMu);
  // A second start does nothing, and a stopped link cannot be started again.
  if (started || stopped) return;
  started = true;
  std::function<void()> cancel;
  core::Context ctx = core::WithCancel(moduleContext(core::Context(), "运行驱动"), &cancel);
  clean = cancel;
  auto self = shared_from_this();
  supervisor = std::thread([self, ctx] {
    while (!ctx.Done()) {
      auto pause = self->cfg.DriverGrpc.WaitTime;
      if (auto err = self->run(ctx)) logger::WithContext(ctx).Errorf("{}", err.Message());
      // The pause follows a failed connect and a normal end of run alike, so it spaces out all
      // reconnects.
      ctx.WaitFor(pause);
    }
  });
}

void LinkState::Stop() {
  core::Context ctx = moduleContext(core::Context(), "运行驱动");
  logger::WithContext(ctx).Infof("停止驱动管理连接");
  std::function<void()> cancel;
  {
    std::lock_guard l(lifeMu);
    stopped = true;
    cancel = clean;
  }
  // Cancel comes before close: closing first could let the supervisor dial again while its context
  // is still live.
  if (cancel) cancel();
  close(ctx);
}

core::Error LinkState::run(const core::Context& ctx) {
  if (auto err = connDriver(ctx)) return err;
  std::function<void()> cancel;
  // The streams get a child context, so they can be ended when healthCheck returns while `ctx`,
  // and with it the supervisor loop, goes on.
  core::Context child = core::WithCancel(ctx, &cancel);
  startSteam(child);
  healthCheck(child);
  cancel();
  close(ctx);
  return {};
}

core::Error LinkState::connDriver(const core::Context& ctx) {
  std::unique_lock l(lock);
  const grpc::Config& g = cfg.DriverGrpc;
  logger::WithContext(ctx).Infof("连接driver: 配置={}", FormatGrpcConfig(g));
  std::string target = fmt::format("{}:{}", g.Host, g.Port);
  try {
    // Returns at once: the channel connects and reconnects in the background.
    conn = std::make_shared<LinkConn>(target, limitBytes(g.Limit));
  } catch (const std::exception& e) {
    return core::Errorf("grpc.Dial error: {}", e.what());
  }
  return {};
}

void LinkState::close(const core::Context& ctx) {
  std::unique_lock l(lock);
  // A closed connection stays in `conn` until the next connDriver, so calls in between fail as
  // closing, not as unconnected.
  if (!conn) return;
  if (auto err = conn->Close()) logger::WithContext(ctx).Errorf("关闭grpc连接. {}", err.Message());
}

// ---- Client ----

Client::Client(App& app, Driver& driver, int streamCount, Config& cfg, core::ThreadStarter starter)
    : state_(std::make_shared<LinkState>(app, driver, streamCount, cfg, std::move(starter))) {}

Client::~Client() {
  bool needStop = false;
  {
    std::lock_guard l(state_->lifeMu);
    needStop = state_->started && !state_->stopped;
  }
  // Called outside the block because Stop takes `lifeMu` itself.
  if (needStop) state_->Stop();
  // Joined before the count is awaited, so that no new round of run can begin during the wait.
  if (state_->supervisor.joinable()) state_->supervisor.join();
  state_->waitThreads();
}

void Client::start() { state_->start(); }
void Client::Stop() { state_->Stop(); }

TableLookup& Client::tables() { return state_->lookup; }
const TableLookup& Client::tables() const { return state_->lookup; }
int32_t Client::StreamCount() const { return state_->streamCount.load(); }

}  // namespace runtime
