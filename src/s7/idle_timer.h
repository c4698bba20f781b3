#pragma once
// A one-shot timer that can be re-armed, running its action on its own thread.
// Used to close a PLC stream after a period without traffic.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "sdk/core/thread_starter.h"

namespace s7 {

class IdleTimer {
 public:
  // The timer's thread comes from `starter` (std::thread when not set).
  explicit IdleTimer(std::function<void()> action, core::ThreadStarter starter = {})
      : action_(std::move(action)), starter_(core::StarterOr(std::move(starter))) {}
  ~IdleTimer();
  IdleTimer(const IdleTimer&) = delete;
  IdleTimer& operator=(const IdleTimer&) = delete;

  // Arms (or re-arms) the timer to fire once after `after`. The action runs
  // without the timer's lock held, so it may take other locks freely. The
  // first arming starts the thread and throws like std::thread when the
  // system refuses it; the next arming tries again.
  void Reset(std::chrono::nanoseconds after);
  // Number of times the action has run (for observers waiting on it).
  int Fired() const;

 private:
  void run(std::stop_token st);

  std::function<void()> action_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  int fired_ = 0;
  core::ThreadStarter starter_;
  std::stop_source stop_;
  std::thread thread_;
};

}  // namespace s7
