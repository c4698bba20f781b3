#include "sdk/core/time_source.h"

#include <vector>

namespace core {
namespace {

class Steady final : public TimeSource {
 public:
  TimePoint Now() const override { return Clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint due) const override {
    // wait_until with the largest time point overflows inside the library.
    if (due == TimePoint::max()) {
      cv.wait(lock);
    } else {
      cv.wait_until(lock, due);
    }
  }
};

}  // namespace

std::shared_ptr<TimeSource> SteadyTime() {
  static const std::shared_ptr<TimeSource> steady = std::make_shared<Steady>();
  return steady;
}

TimePoint ManualTime::Now() const {
  std::lock_guard g(mu_);
  return now_;
}

void ManualTime::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint due) const {
  std::multimap<TimePoint, Waiter>::iterator it;
  {
    std::lock_guard g(mu_);
    if (now_ >= due) return;
    it = waiters_.emplace(due, Waiter{lock.mutex(), &cv});
  }
  changed_.notify_all();
  // The caller holds its mutex from its own check until the wait releases it,
  // and Advance takes that mutex before notifying: no wake-up is lost.
  cv.wait(lock);
  {
    std::lock_guard g(mu_);
    waiters_.erase(it);
  }
  changed_.notify_all();
}

void ManualTime::Advance(Duration d) {
  std::vector<Waiter> due;
  {
    std::lock_guard g(mu_);
    now_ += d;
    for (auto it = waiters_.begin(); it != waiters_.end() && it->first <= now_; ++it) due.push_back(it->second);
  }
  for (const auto& w : due) {
    { std::lock_guard g(*w.mu); }
    w.cv->notify_all();
  }
}

bool ManualTime::AwaitSettled(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock g(mu_);
  return changed_.wait_for(
      g, limit, [&] { return waiters_.size() == n && (waiters_.empty() || waiters_.begin()->first > now_); });
}

size_t ManualTime::Waiters() const {
  std::lock_guard g(mu_);
  return waiters_.size();
}

}  // namespace core
