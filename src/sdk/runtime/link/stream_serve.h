#pragma once
// Serving one request stream: open it with the driver's identity, receive
// requests until it ends, and send replies one whole message at a time from
// any number of request threads.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "sdk/runtime/link/link_state.h"
#include "sdk/logger/logger.h"

namespace runtime {

template <typename W, typename R>
class OpenStream {
 public:
  ::grpc::ClientContext call;
  std::unique_ptr<::grpc::ClientReaderWriter<W, R>> rw;

  // Sends one reply; fails once the stream has ended.
  core::Error Send(const W& msg) {
    std::lock_guard l(mu_);
    if (sendClosed_ || !rw->Write(msg)) return core::Eof();
    return {};
  }

  // Closes the sending side and returns the call's final status. Writing on a
  // stream whose call is already over cannot fail in any useful sense, so
  // the close itself reports nothing.
  ::grpc::Status CloseAndFinish() {
    std::lock_guard l(mu_);
    sendClosed_ = true;
    rw->WritesDone();
    return rw->Finish();
  }

 private:
  std::mutex mu_;
  bool sendClosed_ = false;
};

// Opens a stream with `open` (the stub's stream method), logs `opened` and
// hands every request to `handle` on the receiving thread; returns what ended
// it.
template <typename W, typename R, typename OpenFn, typename HandleFn>
core::Error ServeStream(LinkState& s, const core::Context& ctx, const char* opened, OpenFn open, HandleFn handle) {
  auto conn = s.current();
  if (!conn) return NoConnError();
  if (auto err = conn->WaitReady()) return err;
  auto st = std::make_shared<OpenStream<W, R>>();
  AddMetadata(st->call, IdentityMetadata(s.cfg));
  TrackedCall tracked(*conn, &st->call);
  if (!tracked.ok()) return ConnClosingError();
  st->rw = open(conn->cli(), &st->call);
  logger::WithContext(ctx).Infof("{}", opened);
  s.streamCount.fetch_add(1);
  for (;;) {
    R req;
    if (!st->rw->Read(&req)) break;
    handle(st, std::move(req));
  }
  s.streamCount.fetch_sub(1);
  ::grpc::Status status = st->CloseAndFinish();
  if (status.ok()) return core::Eof();  // the driver manager ended the call
  if (conn->closed() && status.error_code() == ::grpc::StatusCode::CANCELLED) return ConnClosingError();
  return StatusError(status);
}

// Sends a reply and logs when it cannot be delivered.
template <typename W, typename R>
void SendReply(OpenStream<W, R>& st, const W& reply, const core::Context& ctx, const char* replyFailed) {
  if (auto err = st.Send(reply)) logger::WithContext(logger::NewErrorContext(ctx, err)).Errorf("{}", replyFailed);
}

// The context of one request: its own deadline, not cut by the end of the
// stream or the link.
core::Context RequestContext(const core::Context& fields, const LinkState& s, std::function<void()>* cancel);

}  // namespace runtime
