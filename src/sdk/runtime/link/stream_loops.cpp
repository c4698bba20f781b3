// One loop thread per stream: open, serve until it ends, pause, open again,
// for as long as the supervisor cycle that started it lasts.
#include "sdk/runtime/link/link_state.h"
#include "sdk/logger/logger.h"

namespace runtime {

namespace {

struct StreamLoop {
  const char* prefix;
  const char* module;
  const char* startMsg;
  const char* failMsg;
  const char* exitMsg;
  core::Error (LinkState::*serve)(const core::Context&);
};

const StreamLoop kLoops[] = {
    {"schema", "Schema", "schema: 启动stream", "schema: stream创建错误", "schema: 通过上下文关闭stream检查",
     &LinkState::SchemaStream},
    {"start", "启动驱动", "start: 启动stream", "start: stream创建错误", "start: 通过上下文关闭stream检查",
     &LinkState::StartStream},
    {"执行指令", "执行指令", "执行指令: 启动stream", "执行指令: stream创建错误", "执行指令: 通过上下文关闭stream检查",
     &LinkState::RunStream},
    {"写数据点", "写数据点", "写数据点: 启动stream", "写数据点: stream创建错误", "写数据点: 通过上下文关闭stream检查",
     &LinkState::WriteTagStream},
    {"批量执行指令", "批量执行指令", "批量执行指令: 启动stream", "批量执行指令: stream创建错误",
     "批量执行指令: 通过上下文关闭stream检查", &LinkState::BatchRunStream},
    {"调试", "调试", "调试: 启动stream", "调试: stream创建错误", "调试: 通过上下文关闭stream检查",
     &LinkState::DebugStream},
    {"httpProxy", "Http代理", "httpProxy: 启动stream", "httpProxy: stream创建错误",
     "httpProxy: 通过上下文关闭stream检查", &LinkState::HttpProxyStream},
};

}  // namespace

void LinkState::startSteam(const core::Context& ctx) {
  for (const StreamLoop& loop : kLoops) {
    auto err = spawn([this, ctx, &loop] {
      while (!ctx.Done()) {
        // The stream is not bound to the supervisor cycle: closing the
        // connection ends it, the cycle's end only stops the reopening.
        core::Context streamCtx = moduleContext(core::Context(), loop.module);
        logger::WithContext(streamCtx).Infof("{}", loop.startMsg);
        if (auto failure = (this->*loop.serve)(streamCtx)) {
          logger::WithContext(logger::NewErrorContext(streamCtx, failure)).Errorf("{}", loop.failMsg);
        }
        ctx.WaitFor(cfg.DriverGrpc.WaitTime);
      }
      logger::WithContext(moduleContext(core::Context(), loop.module)).Infof("{}", loop.exitMsg);
    });
    // The stream stays closed; the health check sees fewer than seven
    // streams and rebuilds the link, which tries again.
    if (err) {
      logger::WithContext(logger::NewErrorContext(moduleContext(core::Context(), loop.module), err))
          .Errorf("{}: 创建stream线程失败:{}", loop.prefix, err.Message());
    }
  }
}

}  // namespace runtime
