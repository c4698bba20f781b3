#include "s7/connect_many.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <optional>
#include <vector>

#include "s7/frame_reader.h"
#include "s7/net_errors.h"

namespace s7 {
namespace {

using Clock = std::chrono::steady_clock;

// One handler's way through Connect: the dial, then two request/reply
// exchanges, each bounded by the handler's time-out from its start.
class Attempt {
 public:
  Attempt(TCPClientHandler& h, size_t index)
      : h_(h), index_(index), dial_(std::make_unique<PendingDial>(h.Address, h.Timeout, h.Abort)) {
    deadline_ = deadlineFromNow();
    if (dial_->Ended()) dialEnded();
  }

  size_t Index() const { return index_; }
  bool Ended() const { return ended_; }
  const core::Error& Outcome() const { return outcome_; }
  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  pollfd Wait() const {
    if (dial_) return {dial_->Fd(), POLLOUT, 0};
    return {conn_->Fd(), static_cast<short>(sent_ < request_.size() ? POLLOUT : POLLIN), 0};
  }

  // The socket is ready (or failed: the step tells).
  void Step() {
    if (dial_) {
      dial_->Advance();
      if (dial_->Ended()) dialEnded();
      return;
    }
    if (sent_ < request_.size()) {
      auto n = conn_->SendSome(std::span(request_).subspan(sent_));
      if (!n) return replied(n.error());
      sent_ += *n;
      // A reply that came with the last one is taken as Connect takes what
      // it read ahead.
      if (sent_ == request_.size() && !received_.empty()) takeReply();
      return;
    }
    if (auto err = conn_->ReceiveSome(received_, NetConn::kReadAhead)) return replied(err);
    takeReply();
  }

  void Expire() {
    if (dial_) {
      dial_->Expire();
      return dialEnded();
    }
    replied(NewNetError(sent_ < request_.size() ? "write" : "read", conn_->LocalAddr(), conn_->RemoteAddr(),
                        ErrDeadlineExceeded()));
  }

 private:
  std::optional<Clock::time_point> deadlineFromNow() const {
    if (h_.Timeout <= Duration::zero()) return std::nullopt;
    return Clock::now() + h_.Timeout;
  }

  void dialEnded() {
    auto conn = dial_->Take();
    dial_.reset();
    if (!conn) return end(conn.error());
    conn_ = std::move(conn).value();
    send(h_.ConnectionRequest());
  }

  void takeReply() {
    auto frame = TakeFrame(received_, pduType_);
    if (!frame) return replied(frame.error());
    if (*frame) replied(std::move(**frame));
  }

  void send(Bytes request) {
    request_ = std::move(request);
    sent_ = 0;
    deadline_ = deadlineFromNow();
  }

  void replied(const core::Result<Bytes>& reply) {
    if (!negotiating_) {
      if (auto err = h_.CheckConnectionConfirm(reply, pduType_)) return end(err);
      negotiating_ = true;
      return send(TCPClientHandler::NegotiationRequest());
    }
    if (auto err = h_.CheckNegotiationReply(reply)) return end(err);
    // Whatever came after the reply is the stream's next bytes, as Connect
    // would have kept them read ahead.
    if (auto err = conn_->PutAhead(received_)) return end(err);
    end(h_.Attach(std::move(conn_), pduType_));
  }

  void end(core::Error err) {
    outcome_ = std::move(err);
    conn_.reset();
    ended_ = true;
  }

  TCPClientHandler& h_;
  const size_t index_;
  std::unique_ptr<PendingDial> dial_;
  std::unique_ptr<NetConn> conn_;
  std::optional<Clock::time_point> deadline_;
  bool negotiating_ = false;
  Bytes request_;
  size_t sent_ = 0;
  Bytes received_;
  uint8_t pduType_ = 0;
  bool ended_ = false;
  core::Error outcome_;
};

int pollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

void ConnectMany(std::span<TCPClientHandler* const> handlers,
                 const std::function<void(size_t, const core::Error&)>& ended) {
  std::vector<std::unique_ptr<Attempt>> open;
  open.reserve(handlers.size());
  auto settle = [&](std::unique_ptr<Attempt>& a) {
    if (!a->Ended()) return false;
    ended(a->Index(), a->Outcome());
    a.reset();
    return true;
  };
  for (size_t i = 0; i < handlers.size(); ++i) {
    open.push_back(std::make_unique<Attempt>(*handlers[i], i));
    if (settle(open.back())) open.pop_back();
  }
  std::vector<pollfd> waits;
  while (!open.empty()) {
    waits.clear();
    std::optional<Clock::time_point> first;
    for (const auto& a : open) {
      waits.push_back(a->Wait());
      if (auto d = a->Deadline(); d && (!first || *d < *first)) first = d;
    }
    const int n = poll(waits.data(), waits.size(), pollTimeout(first));
    if (n < 0 && errno != EINTR) {
      // Nothing can be waited for any more: every attempt left ends with why.
      const core::Error err = SyscallError("poll", errno);
      for (auto& a : open) ended(a->Index(), err);
      return;
    }
    const auto now = Clock::now();
    for (size_t i = 0; i < open.size(); ++i) {
      auto& a = open[i];
      if (n > 0 && waits[i].revents != 0) {
        a->Step();
      } else if (auto d = a->Deadline(); d && now >= *d) {
        a->Expire();
      }
      settle(a);
    }
    std::erase(open, nullptr);
  }
}

}  // namespace s7
