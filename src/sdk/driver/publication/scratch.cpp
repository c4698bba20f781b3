#include "sdk/driver/publication/scratch.h"

#include <algorithm>

namespace driver {
namespace {

// The largest use of a buffer over the last leases.
struct Peak {
  size_t window = 0;
};

struct ThreadScratch {
  Scratch scratch;
  bool leased = false;
  unsigned leases = 0;
  Peak json, text, payload;
};

ThreadScratch& threadScratch() {
  thread_local ThreadScratch t;
  return t;
}

// A buffer keeps the capacity its messages need. One far larger than anything
// it held over the last kWindow leases (after an odd huge message) is given
// back, so that the peak does not stay pinned for the thread's life.
constexpr size_t kKeepAlways = size_t(1) << 20;
constexpr unsigned kWindow = 256;

template <typename Buffer>
void release(Buffer& b, Peak& peak, bool windowEnds) {
  peak.window = std::max(peak.window, b.size());
  b.clear();
  if (!windowEnds) return;
  if (b.capacity() > kKeepAlways && b.capacity() / 4 > peak.window) {
    Buffer smaller;
    smaller.reserve(peak.window);
    b.swap(smaller);
  }
  peak.window = 0;
}

}  // namespace

const core::Bytes& Scratch::Payload(std::string_view s) {
  // Headroom as strings get it: the next poll's message is often a few bytes
  // longer, and an exact fit would be reallocated every time.
  if (s.size() > payload.capacity()) payload.reserve(s.size() + s.size() / 2);
  payload.assign(s.begin(), s.end());
  return payload;
}

ScratchLease::ScratchLease() {
  ThreadScratch& t = threadScratch();
  if (t.leased) {
    own_ = std::make_unique<Scratch>();
    scratch_ = own_.get();
  } else {
    t.leased = true;
    scratch_ = &t.scratch;
  }
}

ScratchLease::~ScratchLease() {
  if (own_) return;
  ThreadScratch& t = threadScratch();
  const bool windowEnds = ++t.leases % kWindow == 0;
  release(scratch_->json, t.json, windowEnds);
  release(scratch_->text, t.text, windowEnds);
  release(scratch_->payload, t.payload, windowEnds);
  t.leased = false;
}

}  // namespace driver
