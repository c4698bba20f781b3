#pragma once
// One connection to the driver manager with its two service clients. Closing
// it cancels every call still running on it (streams included), the way a
// closed channel ends its calls; later calls fail at once.
#include "driver/driver.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "sdk/core/context.h"
#include "sdk/core/error.h"
#include "sdk/runtime/link/grpc_metadata.h"

namespace runtime {

// "rpc error: code = Unavailable desc = ..." for a failed call.
core::Error StatusError(const ::grpc::Status& st);
// The error of a call on a connection that is closed or closing.
core::Error ConnClosingError();
// The error of a call made before any connection exists.
core::Error NoConnError();
// The error of a call whose caller context is done (cancelled or expired).
core::Error ContextError(const core::Context& ctx);

class LinkConn {
 public:
  // Plain-text channel to `target`; messages up to `limitBytes` both ways. The
  // channel connects in the background.
  LinkConn(const std::string& target, int limitBytes);
  ~LinkConn();

  driver::DriverService::Stub& cli() { return *cli_; }
  driver::DriverInstructService::Stub& instructCli() { return *instructCli_; }

  // Cancels the running calls; fails when already closed.
  core::Error Close();
  bool closed() const;

  // Registers a call so that Close cancels it; false once closed (the call
  // must then not be made). Untrack before the context is destroyed.
  bool Track(::grpc::ClientContext* call);
  void Untrack(::grpc::ClientContext* call);

  // Waits until the channel is ready, as opening a stream does: fails on a
  // connection failure or once the connection is closed.
  core::Error WaitReady();

 private:
  std::shared_ptr<::grpc::Channel> channel_;
  std::unique_ptr<driver::DriverService::Stub> cli_;
  std::unique_ptr<driver::DriverInstructService::Stub> instructCli_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::set<::grpc::ClientContext*> calls_;
};

// Keeps a call registered with its connection for the call's lifetime.
class TrackedCall {
 public:
  TrackedCall(LinkConn& conn, ::grpc::ClientContext* call) : conn_(conn), call_(call), ok_(conn.Track(call)) {}
  ~TrackedCall() {
    if (ok_) conn_.Untrack(call_);
  }
  TrackedCall(const TrackedCall&) = delete;
  TrackedCall& operator=(const TrackedCall&) = delete;
  bool ok() const { return ok_; }

 private:
  LinkConn& conn_;
  ::grpc::ClientContext* call_;
  bool ok_;
};

void AddMetadata(::grpc::ClientContext& call, const Metadata& md);

// The caller's deadline, if any, on the call.
void ApplyDeadline(::grpc::ClientContext& call, const core::Context& ctx);

// One unary call that ends early when `ctx` is done or the connection closes.
// `start` is the stub's PrepareAsync method bound to the request.
template <typename Resp, typename StartFn>
core::Error UnaryCall(LinkConn& conn, const core::Context& ctx, ::grpc::ClientContext& call, StartFn start,
                      Resp* resp) {
  TrackedCall tracked(conn, &call);
  if (!tracked.ok()) return ConnClosingError();
  if (ctx.Done()) return ContextError(ctx);
  ::grpc::CompletionQueue cq;
  std::unique_ptr<::grpc::ClientAsyncResponseReader<Resp>> rpc = start(&cq);
  rpc->StartCall();
  ::grpc::Status status;
  int tag = 0;
  rpc->Finish(resp, &status, &tag);
  bool cancelled = false;
  void* got = nullptr;
  bool ok = false;
  for (;;) {
    // Short slices so that a cancelled caller context stops the call promptly.
    auto r = cq.AsyncNext(&got, &ok, std::chrono::system_clock::now() + std::chrono::milliseconds(20));
    if (r == ::grpc::CompletionQueue::GOT_EVENT) break;
    if (r == ::grpc::CompletionQueue::SHUTDOWN) break;
    if (!cancelled && ctx.Done()) {
      call.TryCancel();
      cancelled = true;
    }
  }
  cq.Shutdown();
  while (cq.Next(&got, &ok)) {}
  if (status.ok()) return {};
  if (cancelled) return ContextError(ctx);
  if (conn.closed() && status.error_code() == ::grpc::StatusCode::CANCELLED) return ConnClosingError();
  return StatusError(status);
}

}  // namespace runtime
