#pragma once
// What a bus knows of its producer's ability to deliver: the last failure that
// means nothing gets through, kept until a delivery succeeds again. Read by the
// runtime's readiness, written by the bus's own threads.
#include <atomic>
#include <mutex>
#include <string>

#include "sdk/core/error.h"

namespace mq {

class DeliveryHealth {
 public:
  enum class Cause {
    Unreachable,  // no broker answers
    Undelivered,  // a publication failed or timed out
  };

  void Failed(Cause cause, std::string reason);
  // A delivery went through: any failure is over. Called on every
  // publication, so the usual case takes no lock.
  void Delivered();
  // A broker answers again; a failed delivery still waits for a good one.
  void Reachable();
  bool Unreachable() const;
  // Empty while delivering, else the reason.
  core::Error Problem() const;

 private:
  mutable std::mutex mu_;
  std::atomic<bool> failing_{false};
  Cause cause_ = Cause::Unreachable;
  std::string reason_;
};

}  // namespace mq
