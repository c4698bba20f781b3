// The six streams whose requests each run on a thread of their own.
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/core/json.h"
#include "sdk/runtime/link/link_decode.h"
#include "sdk/runtime/link/link_result.h"
#include "sdk/runtime/metrics.h"
#include "sdk/runtime/link/stream_serve.h"
#include "sdk/entity/entity.h"

namespace runtime {

namespace {

// Copies by iterator, so zero bytes inside the text are kept.
core::Bytes bytesOf(const std::string& s) { return core::Bytes(s.begin(), s.end()); }

// Formats ids for the log: a and b give [a b], and no ids give [].
std::string bracketList(const google::protobuf::RepeatedPtrField<std::string>& ids) {
  std::string out = "[";
  for (int i = 0; i < ids.size(); ++i) {
    if (i) out.push_back(' ');
    out += ids[i];
  }
  out.push_back(']');
  return out;
}

// Builds the reply to `req` carrying `r` and sends it.
template <typename W, typename R>
void answer(OpenStream<W, R>& st, const R& req, const core::Result<core::Value>& r, const core::Context& ctx,
            const char* replyFailed) {
  // The request field is echoed so that the reply can be matched to its request. Replies may leave
  // in another order than the requests came, since each is sent by its own thread when its driver
  // call returns.
  W reply;
  reply.set_request(req.request());
  std::string json = ReplyJson(r);
  // The reply types differ in the field that holds the document. The choice is made at compile
  // time, message first, and a type with neither setter does not compile.
  if constexpr (requires { reply.set_message(json); }) {
    reply.set_message(json);
  } else {
    reply.set_data(json);
  }
  SendReply(st, reply, ctx, replyFailed);
}

// Runs one request on its own thread: builds the context, calls the driver,
// answers on the stream. When no thread can be had, the request is answered
// at once with code 400 and the stream goes on.
template <typename W, typename R, typename Fields, typename Call>
void dispatch(LinkState& s, LinkStream stream, std::shared_ptr<OpenStream<W, R>> st, R request, const char* prefix,
              const char* replyFailed, Fields fields, Call call) {
  // Counted on the receiving thread before a thread is asked for, so a request refused for want of
  // a thread is counted here too, but never as Answered.
  if (auto* m = s.app.GetMetrics()) m->Link().Served(stream);
  // Shared rather than moved into the thread function: std::function needs a copyable callable,
  // and the request is still needed below when the thread is refused.
  auto req = std::make_shared<const R>(std::move(request));
  // Capturing st keeps the stream object alive after ServeStream has returned, so a late answer
  // fails in Send instead of touching freed memory. The link itself is captured by reference and
  // must outlive the thread, which is why threads are started through spawn and counted.
  auto err = s.spawn([&s, stream, st, req, replyFailed, fields, call] {
    std::function<void()> cancel;
    // The deadline starts when the request's thread runs, not when the request was received.
    core::Context ctx = RequestContext(fields(*req), s, &cancel);
    // Must stay in scope until the answer is sent, because ctx is used for the driver call and for
    // logging a failed send.
    core::CancelGuard guard(cancel);
    const auto began = std::chrono::steady_clock::now();
    // An exception leaving a thread function would end the process; Guarded turns it into an
    // error, which is answered like one the driver returned.
    core::Result<core::Value> r = Guarded(ctx, [&] { return call(ctx, *req); });
    // Taken before the reply is sent, so the time covers the driver call and not a slow write or a
    // wait for another thread's send.
    if (auto* m = s.app.GetMetrics()) m->Link().Answered(stream, std::chrono::steady_clock::now() - began, r.ok());
    answer(*st, *req, r, ctx, replyFailed);
  });
  // With no error the new thread owns the answer, and sending here too would give the request two
  // replies.
  if (!err) return;
  // Built anew from fields, without a deadline, since no driver call follows and the context only
  // serves logging.
  core::Context ctx = fields(*req);
  core::Error failed = core::Errorf("{}: 创建请求线程失败:{}", prefix, err.Message());
  logger::WithContext(ctx).Errorf("{}", failed.Message());
  answer(*st, *req, core::Result<core::Value>(failed), ctx, replyFailed);
}

}  // namespace

// Adds the configured timeout to the logging fields. The caller must keep cancel and run it when
// the request is over.
core::Context RequestContext(const core::Context& fields, const LinkState& s, std::function<void()>* cancel) {
  return core::WithTimeout(fields, s.cfg.DriverGrpc.Timeout, cancel);
}

// Returns only when the stream has ended, with the reason. The first lambda opens the stream and
// the second gets each request on the receiving thread; it only passes the request to dispatch, so
// a slow driver call does not hold up the next read. The other streams here follow the same
// pattern.
core::Error LinkState::SchemaStream(const core::Context& ctx) {
  using St = std::shared_ptr<OpenStream<driver::SchemaResult, driver::SchemaRequest>>;
  return ServeStream<driver::SchemaResult, driver::SchemaRequest>(
      *this, ctx, "schema: stream连接成功",
      [](driver::DriverService::Stub& cli, ::grpc::ClientContext* c) { return cli.SchemaStream(c); },
      [this](St st, driver::SchemaRequest req) {
        dispatch(
            *this, LinkStream::Schema, std::move(st), std::move(req), "schema", "schema: 配置返回到驱动管理错误",
            [this](const driver::SchemaRequest&) { return moduleContext(core::Context(), "Schema"); },
            [this](const core::Context& c, const driver::SchemaRequest&) -> core::Result<core::Value> {
              logger::WithContext(c).Debugf("schema: 接收到查询请求");
              // As an object, driver is the LinkState member; before a double colon the same name
              // is the namespace of the message types.
              auto r = driver.Schema(c, app);
              // The result is unpacked and repacked, because dispatch answers with a core::Value
              // whatever type the driver call gives.
              if (!r.ok()) return r.error();
              return core::Value(r.value());
            });
      });
}

core::Error LinkState::RunStream(const core::Context& ctx) {
  using St = std::shared_ptr<OpenStream<driver::RunResult, driver::RunRequest>>;
  return ServeStream<driver::RunResult, driver::RunRequest>(
      *this, ctx, "执行指令: stream连接成功",
      [](driver::DriverService::Stub& cli, ::grpc::ClientContext* c) { return cli.RunStream(c); },
      [this](St st, driver::RunRequest req) {
        dispatch(
            *this, LinkStream::Run, std::move(st), std::move(req), "执行指令",
            "执行指令: 执行指令结果返回到驱动管理错误",
            [this](const driver::RunRequest& r) {
              // Puts the table and device ids into the context, so that log lines written with it
              // during the driver call and the reply can be traced to the device.
              return logger::NewTDMContext(moduleContext(core::Context(), "执行指令"), r.tableid(), r.id(), "执行指令");
            },
            [this](const core::Context& c, const driver::RunRequest& r) {
              logger::WithContext(c).Debugf("执行指令: 设备表={},设备={},指令={}", r.tableid(), r.id(), r.command());
              // The serial number and the command bytes are passed on as received; nothing is
              // checked here, so refusing a bad command is up to the driver.
              return driver.Run(c, app, entity::Command{r.tableid(), r.id(), r.serialno(), bytesOf(r.command())});
            });
      });
}

// Uses the same message types as RunStream. What separates the two is the stub method, the metrics
// label and the driver call, so a change to the shared messages touches both.
core::Error LinkState::WriteTagStream(const core::Context& ctx) {
  using St = std::shared_ptr<OpenStream<driver::RunResult, driver::RunRequest>>;
  return ServeStream<driver::RunResult, driver::RunRequest>(
      *this, ctx, "写数据点: stream连接成功",
      [](driver::DriverService::Stub& cli, ::grpc::ClientContext* c) { return cli.WriteTagStream(c); },
      [this](St st, driver::RunRequest req) {
        dispatch(
            *this, LinkStream::WriteTag, std::move(st), std::move(req), "写数据点",
            "写数据点: 写数据点执行结果返回到驱动管理错误",
            [this](const driver::RunRequest& r) {
              return logger::NewTDMContext(moduleContext(core::Context(), "写数据点"), r.tableid(), r.id(), "写数据点");
            },
            [this](const core::Context& c, const driver::RunRequest& r) {
              logger::WithContext(c).Debugf("写数据点: 设备表={},设备={},指令={}", r.tableid(), r.id(), r.command());
              return driver.WriteTag(c, app, entity::Command{r.tableid(), r.id(), r.serialno(), bytesOf(r.command())});
            });
      });
}

// One request names several devices of one table and gets a single reply for them all.
core::Error LinkState::BatchRunStream(const core::Context& ctx) {
  using St = std::shared_ptr<OpenStream<driver::BatchRunResult, driver::BatchRunRequest>>;
  return ServeStream<driver::BatchRunResult, driver::BatchRunRequest>(
      *this, ctx, "批量执行指令: stream连接成功",
      [](driver::DriverService::Stub& cli, ::grpc::ClientContext* c) { return cli.BatchRunStream(c); },
      [this](St st, driver::BatchRunRequest req) {
        dispatch(
            *this, LinkStream::BatchRun, std::move(st), std::move(req), "批量执行指令",
            "批量执行指令: 批量执行指令结果返回到驱动管理错误",
            [this](const driver::BatchRunRequest& r) {
              // Only the table goes into the context, as there is no single device to name.
              return logger::NewTableContext(moduleContext(core::Context(), "批量执行指令"), r.tableid());
            },
            [this](const core::Context& c, const driver::BatchRunRequest& r) {
              logger::WithContext(c).Debugf("批量执行指令: 设备表={},设备={},指令={}", r.tableid(), bracketList(r.id()),
                                            r.command());
              entity::BatchCommand cmd;
              cmd.Table = r.tableid();
              // Copies the ids in message order, duplicates included; an empty list is passed on
              // as it is.
              cmd.Ids.assign(r.id().begin(), r.id().end());
              cmd.SerialNo = r.serialno();
              cmd.Command = bytesOf(r.command());
              return driver.BatchRun(c, app, cmd);
            });
      });
}

// Requests and replies share one message type. The answer is still a new message that takes only
// the request field from the incoming one, so the request's other fields are not sent back.
core::Error LinkState::DebugStream(const core::Context& ctx) {
  using St = std::shared_ptr<OpenStream<driver::Debug, driver::Debug>>;
  return ServeStream<driver::Debug, driver::Debug>(
      *this, ctx, "调试: stream连接成功",
      [](driver::DriverService::Stub& cli, ::grpc::ClientContext* c) { return cli.DebugStream(c); },
      [this](St st, driver::Debug req) {
        dispatch(
            *this, LinkStream::Debug, std::move(st), std::move(req), "调试", "调试: 调试结果返回到驱动管理错误",
            [this](const driver::Debug&) { return moduleContext(core::Context(), "调试"); },
            [this](const core::Context& c, const driver::Debug& r) {
              logger::WithContext(c).Debugf("调试: 请求数据={}", r.data());
              return driver.Debug(c, app, bytesOf(r.data()));
            });
      });
}

core::Error LinkState::HttpProxyStream(const core::Context& ctx) {
  using St = std::shared_ptr<OpenStream<driver::HttpProxyResult, driver::HttpProxyRequest>>;
  return ServeStream<driver::HttpProxyResult, driver::HttpProxyRequest>(
      *this, ctx, "httpProxy: stream连接成功",
      [](driver::DriverService::Stub& cli, ::grpc::ClientContext* c) { return cli.HttpProxyStream(c); },
      [this](St st, driver::HttpProxyRequest req) {
        dispatch(
            *this, LinkStream::HttpProxy, std::move(st), std::move(req), "httpProxy",
            "httpProxy: 请求结果返回到驱动管理错误",
            [this](const driver::HttpProxyRequest&) { return moduleContext(core::Context(), "Http代理"); },
            [this](const core::Context& c, const driver::HttpProxyRequest& r) -> core::Result<core::Value> {
              logger::WithContext(c).Debugf("httpProxy: type={},header={},请求数据={}", r.type(), r.headers(),
                                            r.data());
              // Decoded inside the guarded call, so unreadable headers are answered with code 400
              // and the driver is not called. Empty headers are no error: the driver then gets an
              // empty map.
              auto headers = DecodeHeaders(r.headers());
              if (!headers.ok()) return core::Errorf("httpProxy流错误:{}", headers.error().Message());
              return driver.HttpProxy(c, app, r.type(), headers.value(), bytesOf(r.data()));
            });
      });
}

}  // namespace runtime
