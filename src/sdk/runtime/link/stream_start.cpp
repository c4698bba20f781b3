// The start stream: configurations are handled one at a time on the stream's
// own thread, so that Start calls of one stream never overlap.
#include "sdk/core/memory_release.h"
#include "sdk/runtime/link/link_result.h"
#include "sdk/runtime/link/stream_serve.h"
#include "sdk/runtime/metrics.h"
#include "sdk/entity/json.h"

namespace runtime {

namespace {

TableLookup::Tables lookupTables(const entity::Instance& inst) {
  TableLookup::Tables out;
  out.reserve(inst.Tables.size());
  for (const auto& t : inst.Tables) {
    std::vector<std::string> devices;
    devices.reserve(t.Devices.size());
    for (const auto& d : t.Devices) devices.push_back(d.Id);
    out.emplace_back(t.Id, std::move(devices));
  }
  return out;
}

// One configuration: decoded, its tables looked up, then the driver's Start.
void applyStart(LinkState& link, OpenStream<driver::StartResult, driver::StartRequest>& st, driver::StartRequest req) {
  core::Context base = logger::NewModuleContext(core::Context(), "启动驱动");
  logger::WithContext(base).Debugf("start: 接收到开始请求");
  if (auto* m = link.app.GetMetrics()) m->Link().Served(LinkStream::Start);
  driver::StartResult reply;
  reply.set_request(req.request());

  auto inst = entity::DecodeInstance(req.config());
  if (!inst.ok()) {
    reply.set_message(ReplyJson(inst.error()));
    SendReply(st, reply, base, "start: 解析配置的错误返回到驱动管理错误");
    return;
  }
  if (inst->Debug) logger::SetLevel(*inst->Debug ? 5 : 4);
  link.lookup.Replace(lookupTables(inst.value()));
  if (!inst->GroupId.empty()) link.cfg.SetGroupID(inst->GroupId);
  std::string group = link.cfg.GetGroupID();
  if (!group.empty()) base = logger::NewGroupContext(base, group);

  std::function<void()> cancel;
  core::Context rctx = RequestContext(base, link, &cancel);
  core::CancelGuard guard(cancel);
  core::Bytes config(req.config().begin(), req.config().end());
  core::Result<core::Value> r = Guarded(rctx, [&]() -> core::Result<core::Value> {
    if (auto err = link.driver.Start(rctx, link.app, config)) return err;
    return core::Value();
  });
  reply.set_message(ReplyJson(r));
  SendReply(st, reply, rctx, "start: 启动驱动结果返回到驱动管理错误");
}

}  // namespace

core::Error LinkState::StartStream(const core::Context& ctx) {
  using St = std::shared_ptr<OpenStream<driver::StartResult, driver::StartRequest>>;
  return ServeStream<driver::StartResult, driver::StartRequest>(
      *this, ctx, "start: stream连接成功",
      [](driver::DriverService::Stub& cli, ::grpc::ClientContext* c) { return cli.StartStream(c); },
      [this](St st, driver::StartRequest req) {
        applyStart(*this, *st, std::move(req));
        // The previous configuration and this request's documents are freed
        // by now; unless asked, the allocator keeps their pages resident and
        // every restart would raise the resident size for good.
        core::ReleaseFreedMemory();
      });
}

}  // namespace runtime
