// The health check: a call to the driver manager at a fixed pace plus a
// periodic check that every stream is open. Returning gives the link up.
#include "sdk/runtime/link/link_state.h"
#include "sdk/runtime/metrics.h"
#include "sdk/logger/logger.h"

namespace runtime {
namespace {

// A code this build does not know still shows as its number.
std::string codeName(int code) {
  const std::string& name = driver::Error::ErrorCode_Name(code);
  return name.empty() ? std::to_string(code) : name;
}

}  // namespace

void LinkState::healthCheck(const core::Context& ctx) {
  logger::WithContext(ctx).Infof("健康检查: 启动");
  const grpc::Config& g = cfg.DriverGrpc;
  // Holds back the first stream count, since a stream counts only once it is open. With a WaitTime
  // of 5 s and a Retry of 3 it comes after 15 s at the earliest.
  auto nextStreamCheck = core::Clock::now() + g.WaitTime * g.Health.Retry;
  while (!ctx.Done()) {
    auto pause = cfg.DriverGrpc.WaitTime;
    int64_t retry = cfg.DriverGrpc.Health.Retry;
    core::Context cycle = moduleContext(ctx, "健康检查");
    logger::WithContext(cycle).Debugf("健康检查: 开始");

    bool failed = false;
    // Retry is the number of repeats after the first try, so 3 allows four requests. Only a
    // request that failed is repeated; an answer of any status ends the loop.
    for (int64_t attempt = 1; attempt <= retry + 1; ++attempt) {
      driver::HealthCheckResponse resp;
      if (auto err = healthRequest(ctx, &resp)) {
        // Shutting down: not a failure of the driver manager.
        if (ctx.Done()) break;
        logger::WithContext(logger::NewErrorContext(cycle, err)).Errorf("健康检查: 健康检查第 {} 次错误", attempt);
        if (auto* m = app.GetMetrics()) m->Link().HealthCheckFailed();
        ctx.WaitFor(pause);
        failed = true;
        continue;
      }
      switch (resp.status()) {
        case driver::HealthCheckResponse::SERVING:
          logger::WithContext(cycle).Debugf("健康检查: 正常");
          if (auto* m = app.GetMetrics()) m->Link().HealthCheckPassed();
          for (const auto& e : resp.errors()) {
            logger::WithContext(cycle).Errorf("健康检查: code={},错误={}", codeName(e.code()), e.message());
          }
          // Clears the mark of a failed earlier attempt, so a late success keeps the link.
          failed = false;
          break;
        // This is an answer and not a failed call, so it is not retried: a single one gives the
        // link up.
        case driver::HealthCheckResponse::SERVICE_UNKNOWN:
          logger::WithContext(cycle).Errorf("健康检查: 服务端未找到本驱动服务");
          if (auto* m = app.GetMetrics()) m->Link().HealthCheckFailed();
          failed = true;
          break;
        default: failed = false; break;
      }
      break;
    }
    // Tested before `failed`, which an attempt before the shutdown may have set; leaving by break
    // still logs the stop message.
    if (ctx.Done()) break;
    if (failed) return;

    auto now = core::Clock::now();
    if (now > nextStreamCheck) {
      auto candidate = now + pause * retry;
      int32_t n = streamCount.load();
      logger::WithContext(cycle).Debugf("健康检查: 找到流数量={}", n);
      // A stream pausing between two openings is not counted, so one such stream at this moment
      // gives 6 < 7 and ends the link.
      if (n < kStreamNumber) {
        logger::WithContext(cycle).Errorf("健康检查: 找到流数量不匹配,应为={},实际为={}", kStreamNumber, n);
        return;
      }
      nextStreamCheck = candidate;
    }
    ctx.WaitFor(pause);
  }
  logger::WithContext(ctx).Infof("健康检查: 停止");
}

core::Error LinkState::healthRequest(const core::Context& ctx, driver::HealthCheckResponse* resp) {
  // The shared pointer keeps this connection alive during the call even if the link replaces it
  // meanwhile.
  auto c = current();
  if (!c) return NoConnError();
  driver::HealthCheckRequest req;
  req.set_service(cfg.ServiceID);
  req.set_projectid(cfg.Project);
  req.set_driverid(cfg.Driver.ID);
  ::grpc::ClientContext call;
  // gRPC takes an absolute deadline, so it is computed per request and each attempt gets the full
  // RequestTime.
  call.set_deadline(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(cfg.DriverGrpc.Health.RequestTime));
  return UnaryCall(
      *c, ctx, call, [&](::grpc::CompletionQueue* cq) { return c->cli().PrepareAsyncHealthCheck(&call, req, cq); },
      resp);
}

}  // namespace runtime
