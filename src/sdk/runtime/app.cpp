/*
 * Assembles the application at start-up and hands platform calls to the link. NewApp fills the
 * object in stages: first the configuration, then the bus and its clean-up, then the parts that
 * use them. The link `cli` is still null when NewApp returns, as Run creates it, so each
 * forwarding method tests it and returns NoConnError() until then. A failed check or bus set-up
 * ends the process instead of returning a null application.
 */
#include "sdk/runtime/app.h"

#include <cstdio>
#include <cstdlib>

#include "sdk/runtime/link/client.h"
#include "sdk/runtime/diagnostics.h"
#include "sdk/runtime/link/link_conn.h"
#include "sdk/runtime/observe.h"
#include "sdk/runtime/publication/forwarding.h"
#include "sdk/runtime/status/board.h"
#include "sdk/logger/logger.h"

namespace runtime {
namespace {

[[noreturn]] void failStartup(const std::string& msg) {
  std::fputs(msg.c_str(), stderr);
  std::fputc('\n', stderr);
  // _Exit need not flush stdio buffers, so without this the message and other pending output could
  // be lost.
  std::fflush(nullptr);
  // Bus threads may already run: leave without static destructors.
  std::_Exit(2);
}

}  // namespace

Application::Application(Config& c, std::shared_ptr<mq::MQ> bus, std::function<void()> cleanAction)
    : cfg(c),
      mq(std::move(bus)),
      clean(std::move(cleanAction)),
      metrics(std::make_shared<Metrics>()),
      board(std::make_shared<status::Board>()) {}

Application::~Application() {
  // Run installs a source that holds a raw pointer to `cli`. The metrics are shared and may live
  // longer than this object, so the source is removed here, while `cli` still exists.
  if (metrics) metrics->Link().SetStreamSource(nullptr);
}

std::string Application::GetProjectId() { return cfg.Project; }

core::Error Application::FindDevice(const core::Context& ctx, const std::string& table, const std::string& id,
                                    core::Value* out) {
  return cli ? cli->FindDevice(ctx, table, id, out) : NoConnError();
}

core::Error Application::GetCommands(const core::Context& ctx, const std::string& table, const std::string& id,
                                     core::Value* out) {
  return cli ? cli->GetCommands(ctx, table, id, out) : NoConnError();
}

core::Error Application::RunLog(const core::Context& ctx, const entity::Log& log) {
  return cli ? cli->RunLog(ctx, log) : NoConnError();
}

core::Error Application::UpdateCommand(const core::Context& ctx, const std::string& id,
                                       const entity::DriverInstruct& instruct) {
  return cli ? cli->UpdateCommand(ctx, id, instruct) : NoConnError();
}

core::Error Application::UpdateTableData(const core::Context& ctx, const std::string& table, const std::string& id,
                                         const core::Map& data) {
  return cli ? cli->UpdateTableData(ctx, table, id, data) : NoConnError();
}

core::Error Application::WriteEvent(const core::Context& ctx, const entity::Event& event) {
  return cli ? cli->WriteEvent(ctx, event) : NoConnError();
}

std::unique_ptr<Application> NewApp(int argc, char** argv) {
  BlockStopSignals();
  Init(argc, argv);
  auto a = std::make_unique<Application>(Cfg, nullptr, nullptr);
  // Check also completes the logger fields, so it must come before InitLogger; until then errors
  // can go only to stderr.
  if (auto err = Check(Cfg)) failStartup(err.Message());
  logger::InitLogger(Cfg.Log);
  logger::Infof("启动配置={}", FormatConfig(Cfg));
  auto bus = mq::NewMQ(Cfg.MQ);
  if (!bus) failStartup(fmt::format("初始化消息队列错误: {}", bus.error()));
  // The bus and its clean-up must be in place before WatchBus and StartForwarding are given them.
  a->mq = bus->mq;
  a->clean = bus->clean;
  WatchBus(a->mq, a->metrics);
  StartForwarding(*a);
  StartDiagnostics(Cfg.Diagnostics, DiagnosticsSourcesOf(a->metrics, a->board));
  return a;
}

}  // namespace runtime
