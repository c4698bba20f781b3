// The protocol-buffer messages the link receives from the driver manager,
// from the wire bytes on: the replies of the unary calls (health check,
// platform calls) and the requests of the seven streams. The first input
// byte picks the message, the rest is its encoding. What the link reads out
// of a decoded message goes through the link's own handling of it.
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <string>

#include "api/api.pb.h"
#include "common/debug_logger.h"
#include "driver/driver.pb.h"
#include "sdk/core/json.h"
#include "sdk/runtime/link/link_decode.h"
#include "sdk/runtime/link/link_reply.h"
#include "sdk/runtime/link/link_result.h"
#include "sdk/entity/json.h"
#include "sdk/logger/logger.h"

namespace {

// The three uses of a reply's result: the caller's value (FindDevice,
// GetCommands), a table update's acknowledgement, or none.
template <typename Resp>
void reply(const Resp& resp) {
  core::Value v;
  core::Error err = runtime::ReplyValue(resp, &v);
  if (!resp.status() && (!err || err.Message() != resp.info())) __builtin_trap();
  if (!err && !runtime::DecodeResult(resp.result()).ok()) __builtin_trap();
  (void)runtime::TableDataReply(resp);
  // The error text of a failed call may end up in a reply document.
  (void)runtime::ReplyJson(err);
}

void health(const driver::HealthCheckResponse& resp) {
  auto& log = logger::Default();
  for (const auto& e : resp.errors()) {
    const std::string& name = driver::Error::ErrorCode_Name(e.code());
    log.Errorf("健康检查: code={},错误={}", name.empty() ? std::to_string(e.code()) : name, e.message());
  }
}

template <typename Req>
void command(const Req& req, const std::string& ids) {
  logger::Default().Debugf("执行指令: 设备表={},设备={},指令={}", req.tableid(), ids, req.command());
  (void)runtime::ReplyJson(core::Result<core::Value>(core::Value(req.command())));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Malformed input is the point; protobuf's complaints about it are noise.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::InitDebugLogger();
  if (size == 0) return 0;
  const void* body = data + 1;
  const int len = static_cast<int>(size - 1);
  switch (data[0] % 9) {
    case 0: {
      driver::Response r;
      if (r.ParseFromArray(body, len)) reply(r);
      break;
    }
    case 1: {
      api::Response r;
      if (r.ParseFromArray(body, len)) reply(r);
      break;
    }
    case 2: {
      driver::HealthCheckResponse r;
      if (r.ParseFromArray(body, len)) health(r);
      break;
    }
    case 3: {
      driver::StartRequest r;
      if (r.ParseFromArray(body, len)) (void)entity::DecodeInstance(r.config());
      break;
    }
    case 4: {
      driver::RunRequest r;
      if (r.ParseFromArray(body, len)) command(r, r.id());
      break;
    }
    case 5: {
      driver::BatchRunRequest r;
      if (!r.ParseFromArray(body, len)) break;
      std::string ids = "[";
      for (int i = 0; i < r.id_size(); ++i) ids += (i ? " " : "") + r.id(i);
      command(r, ids + "]");
      break;
    }
    case 6: {
      driver::HttpProxyRequest r;
      if (!r.ParseFromArray(body, len)) break;
      auto headers = runtime::DecodeHeaders(r.headers());
      if (!headers.ok()) (void)runtime::ReplyJson(core::Errorf("httpProxy流错误:{}", headers.error().Message()));
      break;
    }
    case 7: {
      driver::Debug r;
      if (r.ParseFromArray(body, len)) logger::Default().Debugf("调试: 请求数据={}", r.data());
      break;
    }
    default: {
      driver::SchemaRequest r;
      (void)r.ParseFromArray(body, len);
      break;
    }
  }
  return 0;
}
