#pragma once
// A one-shot timer that can be re-armed, running its action on its own thread.
// Used to close a PLC stream after a period without traffic.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace s7 {

class IdleTimer {
 public:
  explicit IdleTimer(std::function<void()> action) : action_(std::move(action)) {}
  ~IdleTimer();
  IdleTimer(const IdleTimer&) = delete;
  IdleTimer& operator=(const IdleTimer&) = delete;

  // Arms (or re-arms) the timer to fire once after `after`. The action runs
  // without the timer's lock held, so it may take other locks freely.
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
  std::jthread thread_;
};

}  // namespace s7
