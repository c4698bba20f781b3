#include "sdk/core/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace core {

const Error& Canceled() {
  static const Error e = New("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = New("context deadline exceeded");
  return e;
}

// Shared cancellation flag with waiters; children are cancelled with it.
class CancelState {
 public:
  // The first call wins; children inherit the reason.
  void Cancel(const Error& reason) {
    std::vector<std::weak_ptr<CancelState>> children;
    {
      std::lock_guard lock(mu_);
      if (cancelled_) return;
      cancelled_ = true;
      reason_ = reason;
      at_ = Clock::now();
      children.swap(children_);
    }
    cv_.notify_all();
    for (auto& w : children) {
      if (auto c = w.lock()) c->Cancel(reason);
    }
  }
  // Why and when the state was cancelled; false while it is not.
  bool CancelledWith(Error* reason, TimePoint* at) const {
    std::lock_guard lock(mu_);
    if (!cancelled_) return false;
    *reason = reason_;
    *at = at_;
    return true;
  }
  // Registers a child; cancels it at once when this state is already cancelled.
  void AddChild(const std::shared_ptr<CancelState>& child) {
    {
      std::lock_guard lock(mu_);
      if (!cancelled_) {
        // Drop links to children that are gone so long-lived parents stay small.
        std::erase_if(children_, [](const std::weak_ptr<CancelState>& w) { return w.expired(); });
        children_.push_back(child);
        return;
      }
    }
    child->Cancel(reason_);
  }
  // Waits until cancelled or `until`; returns true when cancelled.
  bool WaitUntil(std::optional<TimePoint> until) const {
    std::unique_lock lock(mu_);
    if (!until) {
      cv_.wait(lock, [&] { return cancelled_; });
      return true;
    }
    return cv_.wait_until(lock, *until, [&] { return cancelled_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  Error reason_;
  TimePoint at_{};
  std::vector<std::weak_ptr<CancelState>> children_;
};

namespace {

// now + d without overflowing: a huge time-out means "never", not a deadline
// wrapped into the past; a non-positive one is already over.
TimePoint After(Duration d) {
  TimePoint now = Clock::now();
  if (d <= Duration::zero()) return now;
  if (d > TimePoint::max() - now) return TimePoint::max();
  return now + d;
}

}  // namespace

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  const ContextKey* key = nullptr;
  std::any value;
  // Nearest cancellation state and deadline, copied down the chain so lookups
  // do not walk it.
  std::shared_ptr<CancelState> cancel;
  std::optional<TimePoint> deadline;
};

Context::Context() : node_(std::make_shared<ContextNode>()) {}
Context::Context(std::shared_ptr<const ContextNode> node) : node_(std::move(node)) {}

Context Context::WithValue(const ContextKey& key, std::any value) const {
  auto n = std::make_shared<ContextNode>();
  n->parent = node_;
  n->key = &key;
  n->value = std::move(value);
  n->cancel = node_->cancel;
  n->deadline = node_->deadline;
  return Context(std::move(n));
}

const std::any* Context::Value(const ContextKey& key) const {
  for (const ContextNode* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == &key) return &n->value;
  }
  return nullptr;
}

std::optional<TimePoint> Context::Deadline() const { return node_->deadline; }

bool Context::Done() const { return !Err().IsNil(); }

Error Context::Err() const {
  Error reason;
  TimePoint at;
  if (node_->cancel && node_->cancel->CancelledWith(&reason, &at)) {
    // Whichever came first sticks: a cancel after the deadline had passed still
    // reports the deadline, an earlier cancel keeps reporting "canceled".
    if (node_->deadline && at >= *node_->deadline) return DeadlineExceeded();
    return reason;
  }
  if (node_->deadline && Clock::now() >= *node_->deadline) return DeadlineExceeded();
  return Error();
}

bool Context::WaitUntil(TimePoint t) const {
  TimePoint until = t;
  if (node_->deadline && *node_->deadline < until) until = *node_->deadline;
  if (node_->cancel) {
    node_->cancel->WaitUntil(until);
  } else {
    // Nothing can cancel this context: only its deadline can end the wait.
    CancelState never;
    never.WaitUntil(until);
  }
  return Done();
}

bool Context::WaitFor(Duration timeout) const { return WaitUntil(After(timeout)); }

void Context::Wait() const {
  if (node_->deadline) {
    WaitUntil(*node_->deadline);
    return;
  }
  if (node_->cancel) node_->cancel->WaitUntil(std::nullopt);
  // A context that can never be done would block forever here; callers only
  // wait on cancellable contexts.
}

Context Context::WithoutValues() const {
  auto n = std::make_shared<ContextNode>();
  n->cancel = node_->cancel;
  return Context(std::move(n));
}

Context WithCancel(const Context& parent, std::function<void()>* cancel) {
  auto state = std::make_shared<CancelState>();
  if (parent.node_->cancel) parent.node_->cancel->AddChild(state);
  auto n = std::make_shared<ContextNode>();
  n->parent = parent.node_;
  n->cancel = state;
  n->deadline = parent.node_->deadline;
  if (cancel) *cancel = [state] { state->Cancel(Canceled()); };
  return Context(std::move(n));
}

Context WithDeadline(const Context& parent, TimePoint deadline, std::function<void()>* cancel) {
  Context c = WithCancel(parent, cancel);
  auto n = std::const_pointer_cast<ContextNode>(c.node_);
  if (!n->deadline || deadline < *n->deadline) n->deadline = deadline;
  return c;
}

Context WithTimeout(const Context& parent, Duration timeout, std::function<void()>* cancel) {
  return WithDeadline(parent, After(timeout), cancel);
}

}  // namespace core
