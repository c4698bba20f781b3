#include "sdk/mq/delivery_health.h"

namespace mq {

void DeliveryHealth::Failed(Cause cause, std::string reason) {
  std::lock_guard lock(mu_);
  // A failed delivery says more than an unreachable broker: it is kept until
  // a delivery succeeds, even when a broker answers meanwhile.
  if (failing_.load() && cause_ == Cause::Undelivered && cause == Cause::Unreachable) return;
  cause_ = cause;
  reason_ = std::move(reason);
  failing_.store(true);
}

void DeliveryHealth::Delivered() {
  if (!failing_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mu_);
  failing_.store(false);
  reason_.clear();
}

void DeliveryHealth::Reachable() {
  std::lock_guard lock(mu_);
  if (!failing_.load() || cause_ != Cause::Unreachable) return;
  failing_.store(false);
  reason_.clear();
}

bool DeliveryHealth::Unreachable() const {
  if (!failing_.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(mu_);
  return failing_.load() && cause_ == Cause::Unreachable;
}

core::Error DeliveryHealth::Problem() const {
  if (!failing_.load()) return {};
  std::lock_guard lock(mu_);
  if (!failing_.load()) return {};
  return core::New(reason_);
}

}  // namespace mq
