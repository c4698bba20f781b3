#pragma once
// A bound on publications a client library holds unsent: the publisher hands a
// message over without waiting for it to go out, but no more than `limit` may
// wait inside the library (whose own buffer refuses the rest).
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "sdk/core/context.h"

namespace mq {

class SendSlots {
 public:
  explicit SendSlots(size_t limit) : limit_(limit) {}

  // Takes a slot, waiting for one to come free; false when the context ends
  // (deadline or cancellation) first.
  bool Acquire(const core::Context& ctx);
  // A message taken earlier went out or failed.
  void Release();
  size_t InUse() const;

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  size_t used_ = 0;
};

}  // namespace mq
