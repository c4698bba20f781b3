#pragma once
// A one-shot timer that can be re-armed, used to close a PLC stream after a
// period without traffic. All streams share one timer queue (one thread), so
// the action runs on that thread and must not block.
#include <chrono>
#include <functional>
#include <memory>

#include "sdk/core/timer_queue.h"

namespace s7 {

class IdleTimer {
 public:
  // `queue` absent: the process's shared queue.
  explicit IdleTimer(std::function<void()> action, std::shared_ptr<core::TimerQueue> queue = nullptr);
  // After it, the action does not start, and a run in progress has ended.
  ~IdleTimer();
  IdleTimer(const IdleTimer&) = delete;
  IdleTimer& operator=(const IdleTimer&) = delete;

  // Arms (or re-arms) the timer to fire once after `after`. Throws like
  // std::thread when the queue's thread must start and the system refuses
  // it; the next arming tries again.
  void Reset(std::chrono::nanoseconds after);
  // Number of times the action has run (for observers waiting on it).
  int Fired() const;

 private:
  std::shared_ptr<core::TimerQueue> queue_;
  core::TimerQueue::Id id_;
};

}  // namespace s7
