#pragma once
// Bound on deliveries waiting for a subscription's handler: a handler that
// cannot keep up must not grow the process without end. Beyond it the newest
// deliveries are dropped, and each run of drops is logged once.
#include <atomic>
#include <cstddef>

namespace mq {

inline constexpr size_t kMaxPendingDeliveries = 10000;

// Tells when a dropped delivery starts a run of drops, the one to log.
class DropRun {
 public:
  // Records whether a delivery was queued; true for the first drop of a run.
  bool StartsRun(bool queued) {
    if (queued) {
      dropping_.store(false);
      return false;
    }
    return !dropping_.exchange(true);
  }

 private:
  std::atomic<bool> dropping_{false};
};

}  // namespace mq
