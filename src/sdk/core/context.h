#pragma once
// Context: an immutable, cheaply copied handle carrying an optional deadline,
// a cancellation state that threads can wait on, and keyed values (the logging
// fields). Derived contexts see their parent's values, deadline and
// cancellation; cancelling a parent cancels every context derived from it.
#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "sdk/core/error.h"

namespace core {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

// A key for Context values. Keys compare by address: declare each one as a
// static object, e.g. `inline const ContextKey kTableKey{"table"};`.
struct ContextKey {
  const char* name;
};

// Errors reported by Err() once a context is done.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

class CancelState;
struct ContextNode;

class Context {
 public:
  // The empty root: no deadline, never cancelled, no values.
  Context();
  static Context Background() { return Context(); }

  Context WithValue(const ContextKey& key, std::any value) const;
  // Looks the key up along the chain; nullptr when absent.
  const std::any* Value(const ContextKey& key) const;
  template <typename T>
  const T* ValueAs(const ContextKey& key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  std::optional<TimePoint> Deadline() const;
  // True once cancelled or past the deadline.
  bool Done() const;
  // nil while not done; Canceled() or DeadlineExceeded() afterwards.
  Error Err() const;
  // Blocks until done or `timeout` has passed; returns true when done.
  bool WaitFor(Duration timeout) const;
  bool WaitUntil(TimePoint t) const;
  // Blocks until done (forever for a context that can never be done).
  void Wait() const;

  // A context with no values and no deadline that is cancelled with this one.
  Context WithoutValues() const;

  friend Context WithCancel(const Context& parent, std::function<void()>* cancel);
  friend Context WithDeadline(const Context& parent, TimePoint deadline, std::function<void()>* cancel);

 private:
  explicit Context(std::shared_ptr<const ContextNode> node);
  std::shared_ptr<const ContextNode> node_;
};

// Derives a context that `*cancel` cancels (the function may be called many
// times, from any thread). The cancel function must be called or the context
// dropped; it keeps nothing alive in the parent beyond a weak link.
Context WithCancel(const Context& parent, std::function<void()>* cancel);
// Derives a context that is done at `deadline` (or the parent's earlier one).
Context WithDeadline(const Context& parent, TimePoint deadline, std::function<void()>* cancel);
Context WithTimeout(const Context& parent, Duration timeout, std::function<void()>* cancel);

// RAII owner of a cancel function: cancels on destruction.
class CancelGuard {
 public:
  explicit CancelGuard(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  ~CancelGuard() {
    if (cancel_) cancel_();
  }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  std::function<void()> cancel_;
};

}  // namespace core
