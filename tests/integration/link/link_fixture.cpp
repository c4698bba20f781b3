/*
 * Sets up one real link per test between a simulated driver manager and a fake driver, and gives
 * the tests ways to wait for what happens on it. A request sent by the simulator travels through
 * the client to FakeDriver, which records it as one line of text and returns a predictable answer,
 * and WaitReply picks up that answer at the simulator. Log lines take a separate path into
 * CaptureSink. The link runs on its own threads, so the records are guarded by mutexes and the
 * waits end as soon as their condition holds, or after kWait.
 */
#include "link_fixture.h"

#include <nlohmann/json.hpp>

#include "sdk/core/format.h"
#include "sdk/logger/logger.h"

namespace linktest {

// Parsing is told not to throw, so a line that is not a JSON object is kept whole as the message.
// A missing key leaves its field empty. The lock is taken only after parsing.
void CaptureSink::WriteLine(std::string_view line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  LogLine l;
  if (j.is_object()) {
    l.level = j.value("level", "");
    l.msg = j.value("msg", "");
    l.detail = j.value("detail", "");
    l.module = j.value("module", "");
  } else {
    l.msg = std::string(line);
  }
  std::lock_guard g(mu_);
  lines_.push_back(std::move(l));
  cv_.notify_all();
}

std::vector<LogLine> CaptureSink::Lines() const {
  std::lock_guard g(mu_);
  return lines_;
}

int CaptureSink::Count(const std::string& msg, const std::string& level) const {
  std::lock_guard g(mu_);
  int n = 0;
  // Each match adds 1. An empty level matches lines of any level.
  for (const auto& l : lines_) n += l.msg == msg && (level.empty() || l.level == level);
  return n;
}

bool CaptureSink::WaitCount(const std::string& msg, int n, const std::string& level) const {
  std::unique_lock g(mu_);
  // Waiting releases the mutex so that WriteLine can add lines. The predicate counts for itself
  // because Count would lock the same mutex again. The result is false if fewer than n lines came
  // within kWait.
  return cv_.wait_for(g, kWait, [&] {
    int c = 0;
    for (const auto& l : lines_) c += l.msg == msg && (level.empty() || l.level == level);
    return c >= n;
  });
}

void FakeDriver::record(std::string call, const core::Context& ctx) {
  // The flag is only ever set, so one call with a deadline is remembered for the rest of the test.
  if (ctx.Deadline()) sawDeadline_ = true;
  std::lock_guard l(mu_);
  calls_.push_back(std::move(call));
}

core::Result<core::Value> FakeDriver::BatchRun(const core::Context& ctx, runtime::App&,
                                               const entity::BatchCommand& cmd) {
  std::string ids;
  // A comma follows each id, the last one too: ids "a" and "b" on table "t1" with serial "s1" are
  // recorded as "BatchRun t1/a,b,/s1/" plus the command.
  for (const auto& id : cmd.Ids) ids += id + ",";
  record(fmt::format("BatchRun {}/{}/{}/{}", cmd.Table, ids, cmd.SerialNo,
                     std::string(cmd.Command.begin(), cmd.Command.end())),
         ctx);
  core::List out;
  for (const auto& id : cmd.Ids) out.emplace_back(id);
  return core::Value(out);
}

core::Result<core::Value> FakeDriver::Debug(const core::Context& ctx, runtime::App&, const core::Bytes& data) {
  std::string text(data.begin(), data.end());
  record("Debug " + text, ctx);
  return core::Value(text);
}

core::Result<core::Value> FakeDriver::HttpProxy(const core::Context& ctx, runtime::App&, const std::string& type,
                                                const std::map<std::string, std::vector<std::string>>& header,
                                                const core::Bytes& data) {
  std::string h;
  // A header A with values 1 and 2 is written "A=1;2;". The map is sorted, so the order of names
  // is stable. The returned number counts names, not values.
  for (const auto& [k, vs] : header) {
    h += k + "=";
    for (const auto& v : vs) h += v + ";";
  }
  record(fmt::format("HttpProxy {}/{}/{}", type, h, std::string(data.begin(), data.end())), ctx);
  return core::Value(int64_t(header.size()));
}

core::Result<core::Value> FakeDriver::Run(const core::Context& ctx, runtime::App&, const entity::Command& cmd) {
  std::string command(cmd.Command.begin(), cmd.Command.end());
  // Recorded before the special commands are looked at, so a call that throws or fails still
  // appears in Calls.
  record(fmt::format("Run {}/{}/{}/{}", cmd.Table, cmd.Id, cmd.SerialNo, command), ctx);
  if (command == "throw") throw std::runtime_error("boom");
  if (command == "nan") return core::Value(std::nan(""));
  if (command == "meet") {
    // record has released the mutex by now, so it can be taken again. The wait below lets go of
    // it, which allows the second call to come in.
    std::unique_lock l(mu_);
    // Not lowered again, so after two calls have met, a later "meet" on the same driver passes at
    // once.
    ++inside_;
    cv_.notify_all();
    // Both calls must be inside at once; run one after the other they never meet.
    bool met = cv_.wait_for(l, kWait, [&] { return inside_ >= 2; });
    // Reached when no second call arrived within kWait, which is how calls run one after the other
    // show up.
    if (!met) return core::New("alone");
    return core::Value("met");
  }
  return core::Value(core::Map{{"id", core::Value(cmd.Id)}, {"op", core::Value("run")}});
}

core::Result<std::string> FakeDriver::Schema(const core::Context& ctx, runtime::App&) {
  record("Schema", ctx);
  return std::string("{\"a\":1}");
}

// Kept apart from the other calls: the configuration text goes to Starts and nothing is added to
// Calls.
core::Error FakeDriver::Start(const core::Context& ctx, runtime::App&, const core::Bytes& config) {
  if (ctx.Deadline()) sawDeadline_ = true;
  std::lock_guard l(mu_);
  starts_.emplace_back(config.begin(), config.end());
  return {};
}

core::Error FakeDriver::Stop(const core::Context&, runtime::App&) { return {}; }

// Records the call and then fails with a fixed text, so the path of a driver error can be followed
// to the reply.
core::Result<core::Value> FakeDriver::WriteTag(const core::Context& ctx, runtime::App&, const entity::Command& cmd) {
  record(fmt::format("WriteTag {}/{}/{}/{}", cmd.Table, cmd.Id, cmd.SerialNo,
                     std::string(cmd.Command.begin(), cmd.Command.end())),
         ctx);
  return core::New("写失败");
}

std::vector<std::string> FakeDriver::Starts() const {
  std::lock_guard l(mu_);
  return starts_;
}

std::vector<std::string> FakeDriver::Calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

void LinkTest::SetUp() {
  log = std::make_shared<CaptureSink>();
  logger::Config lc;
  lc.Level = 5;
  lc.Format = "json";
  logger::InitLoggerWithSink(lc, log);
  // The simulator must be started before its port is read below. If it fails, the assertion leaves
  // SetUp.
  ASSERT_FALSE(mgr.Start(0));
  cfg.ServiceID = "设备";
  cfg.Project = "p1";
  cfg.Driver = {"d1", "驱动"};
  cfg.DriverGrpc.Host = "127.0.0.1";
  cfg.DriverGrpc.Port = mgr.port();
  cfg.DriverGrpc.Health.RequestTime = std::chrono::seconds(10);
  cfg.DriverGrpc.Health.Retry = 3;
  cfg.DriverGrpc.WaitTime = std::chrono::milliseconds(100);
  cfg.DriverGrpc.Timeout = std::chrono::seconds(30);
  cfg.DriverGrpc.Limit = 4;
}

// The client goes first so that the link has ended before the simulator shuts down. A test that
// did not create one resets an empty pointer, which does nothing.
void LinkTest::TearDown() {
  client.reset();  // stops the link and waits for its threads
  mgr.Shutdown();
}

// The client is built from cfg here, so a test that needs other settings changes them before this
// call.
void LinkTest::StartClient() {
  client = std::make_unique<runtime::Client>(app, drv, 0, cfg);
  client->start();
}

// True once at least n streams are open, false if that does not happen within kWait.
bool LinkTest::WaitStreams(int n) {
  return mgr.WaitUntil([&] { return mgr.OpenStreamsTotal() >= n; }, kWait);
}

std::optional<managersim::ReplyRecord> LinkTest::WaitReply(const core::Result<std::string>& id) {
  // A request that could not be sent has no reply to wait for, so the test is marked failed right
  // away. This does not end the test, and the caller still has to check the empty result.
  if (!id.ok()) {
    ADD_FAILURE() << "request not sent: " << id.error().Message();
    return std::nullopt;
  }
  std::optional<managersim::ReplyRecord> out;
  // Each poll stores its lookup in out, so after a timeout out is empty and the caller can tell
  // that no reply came.
  mgr.WaitUntil([&] { return (out = mgr.ReplyTo(id.value())).has_value(); }, kWait);
  return out;
}

}  // namespace linktest
