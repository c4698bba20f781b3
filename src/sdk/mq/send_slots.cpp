#include "sdk/mq/send_slots.h"

#include <algorithm>
#include <chrono>

namespace mq {
namespace {

// A cancellation does not notify us: waits are cut into slices so that it is
// seen soon.
constexpr auto kCancelCheck = std::chrono::milliseconds(100);

}  // namespace

bool SendSlots::Acquire(const core::Context& ctx) {
  std::unique_lock lock(mu_);
  while (used_ >= limit_) {
    if (ctx.Done()) return false;
    auto until = std::chrono::steady_clock::now() + kCancelCheck;
    if (auto deadline = ctx.Deadline()) until = std::min(until, *deadline);
    freed_.wait_until(lock, until);
  }
  ++used_;
  return true;
}

void SendSlots::Release() {
  {
    std::lock_guard lock(mu_);
    if (used_ > 0) --used_;
  }
  freed_.notify_one();
}

size_t SendSlots::InUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

}  // namespace mq
