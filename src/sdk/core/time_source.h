#pragma once
// Where timers read the time and how they wait for it. Timers take one so
// that tests can move time by hand instead of sleeping.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "sdk/core/context.h"

namespace core {

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual TimePoint Now() const = 0;
  // Waits on `cv` (whose mutex `lock` holds) until `due` by this source, a
  // notification or a spurious wake-up; callers re-check their condition.
  // TimePoint::max() waits for a notification only.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint due) const = 0;
};

// The steady clock; shared, stateless.
std::shared_ptr<TimeSource> SteadyTime();
// `t` when set, else the steady clock.
inline std::shared_ptr<TimeSource> TimeOr(std::shared_ptr<TimeSource> t) { return t ? std::move(t) : SteadyTime(); }

// Time that moves only when told to. Advance wakes every waiter whose time
// came; it must not race with the destruction of an object that waits.
class ManualTime final : public TimeSource {
 public:
  TimePoint Now() const override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint due) const override;
  void Advance(Duration d);
  // Threads waiting on this source right now.
  size_t Waiters() const;
  // Waits (up to `limit` of real time) until `n` threads wait on this source,
  // none of them for a time that has come: they have seen the latest Advance.
  bool AwaitSettled(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable* cv;
  };
  mutable std::mutex mu_;
  TimePoint now_{};  // starts at the epoch, far from TimePoint::max()
  mutable std::multimap<TimePoint, Waiter> waiters_;
  mutable std::condition_variable changed_;
};

}  // namespace core
