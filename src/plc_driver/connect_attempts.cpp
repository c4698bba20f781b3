#include "plc_driver/connect_attempts.h"

#include <algorithm>

namespace plc_driver {

bool ConnectAttempts::TryHold(const std::string& key) {
  std::lock_guard lock(mu_);
  return held_.insert(key).second;
}

void ConnectAttempts::Release(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    held_.erase(key);
  }
  ended_.notify_all();
}

bool ConnectAttempts::Held(const std::string& key) const {
  std::lock_guard lock(mu_);
  return held_.contains(key);
}

bool ConnectAttempts::WaitEnded(const core::Context& ctx, const std::string& key, core::TimePoint deadline) const {
  if (auto d = ctx.Deadline()) deadline = std::min(deadline, *d);
  std::unique_lock lock(mu_);
  // Woken by each release; a context cancelled meanwhile is seen within a
  // short slice, as no release may come.
  while (held_.contains(key)) {
    if (ctx.Done() || core::Clock::now() >= deadline) return false;
    ended_.wait_until(lock, std::min(deadline, core::Clock::now() + std::chrono::milliseconds(100)));
  }
  return true;
}

void ConnectAttempts::Clear() {
  {
    std::lock_guard lock(mu_);
    held_.clear();
  }
  ended_.notify_all();
}

}  // namespace plc_driver
