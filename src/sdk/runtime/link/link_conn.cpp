/*
 * Wraps one gRPC channel so that closing it ends the calls in progress, and turns gRPC statuses
 * into errors. Calls register through Track, and Close sets the closed flag and cancels the
 * registered calls under the same mutex, so a call is either refused or cancelled, never missed.
 * WaitReady watches the same flag while the channel connects. A closed connection is not reopened.
 */
#include "sdk/runtime/link/link_conn.h"

namespace runtime {

namespace {

// Names are spelled as in Go's gRPC library, hence "Canceled" with one l. A code outside the list
// reads as "Unknown".
const char* codeName(::grpc::StatusCode c) {
  switch (c) {
    case ::grpc::StatusCode::OK: return "OK";
    case ::grpc::StatusCode::CANCELLED: return "Canceled";
    case ::grpc::StatusCode::UNKNOWN: return "Unknown";
    case ::grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case ::grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case ::grpc::StatusCode::NOT_FOUND: return "NotFound";
    case ::grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case ::grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case ::grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case ::grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case ::grpc::StatusCode::ABORTED: return "Aborted";
    case ::grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case ::grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case ::grpc::StatusCode::INTERNAL: return "Internal";
    case ::grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case ::grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case ::grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

const char* kClosing = "grpc: the client connection is closing";

}  // namespace

core::Error StatusError(const ::grpc::Status& st) {
  return core::Errorf("rpc error: code = {} desc = {}", codeName(st.error_code()), st.error_message());
}

core::Error ConnClosingError() { return StatusError(::grpc::Status(::grpc::StatusCode::CANCELLED, kClosing)); }

core::Error NoConnError() { return core::New("驱动管理连接未建立"); }

core::Error ContextError(const core::Context& ctx) {
  core::Error err = ctx.Err();
  // Only an expired deadline maps to DEADLINE_EXCEEDED; any other reason counts as a cancellation.
  auto code =
      core::Is(err, core::DeadlineExceeded()) ? ::grpc::StatusCode::DEADLINE_EXCEEDED : ::grpc::StatusCode::CANCELLED;
  return StatusError(::grpc::Status(code, err ? err.Message() : "context canceled"));
}

LinkConn::LinkConn(const std::string& target, int limitBytes) {
  ::grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(limitBytes);
  args.SetMaxSendMessageSize(limitBytes);
  // Every connection object gets connections of its own, so a reconnect
  // really dials again instead of reusing a process-wide shared one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  channel_ = ::grpc::CreateCustomChannel(target, ::grpc::InsecureChannelCredentials(), args);
  cli_ = driver::DriverService::NewStub(channel_);
  instructCli_ = driver::DriverInstructService::NewStub(channel_);
}

// The result is dropped because an earlier Close only makes this one report an error.
LinkConn::~LinkConn() { Close(); }

core::Error LinkConn::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return core::New(kClosing);
  closed_ = true;
  // Untrack needs the same mutex, so no tracked context can be destroyed while this loop uses it.
  // The calls are not removed here; each owner still untracks its own.
  for (auto* call : calls_) call->TryCancel();
  return {};
}

bool LinkConn::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool LinkConn::Track(::grpc::ClientContext* call) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  calls_.insert(call);
  return true;
}

void LinkConn::Untrack(::grpc::ClientContext* call) {
  std::lock_guard lock(mu_);
  calls_.erase(call);
}

core::Error LinkConn::WaitReady() {
  // Passing true makes an idle channel start connecting; otherwise it could stay idle and the loop
  // would go on waiting.
  auto state = channel_->GetState(true);
  for (;;) {
    if (closed()) return ConnClosingError();
    switch (state) {
      case GRPC_CHANNEL_READY: return {};
      // Reported at once, although the channel keeps retrying by itself, so the caller decides
      // whether to wait again.
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
        return StatusError(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "connection error: 连接驱动管理失败"));
      case GRPC_CHANNEL_SHUTDOWN: return ConnClosingError();
      default: break;
    }
    // Bounded slices: a Close must end the wait even while connecting.
    channel_->WaitForStateChange(state, std::chrono::system_clock::now() + std::chrono::milliseconds(50));
    state = channel_->GetState(true);
  }
}

void AddMetadata(::grpc::ClientContext& call, const Metadata& md) {
  for (const auto& [k, v] : md) call.AddMetadata(k, v);
}

void ApplyDeadline(::grpc::ClientContext& call, const core::Context& ctx) {
  auto deadline = ctx.Deadline();
  if (!deadline) return;
  // The deadline is on core::Clock but gRPC is given system time, so the remaining span is carried
  // over, not the time point. With 3 s left the call gets system time plus 3 s; a deadline already
  // past gives a negative span and the call expires at once.
  auto left = *deadline - core::Clock::now();
  call.set_deadline(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
}

}  // namespace runtime
