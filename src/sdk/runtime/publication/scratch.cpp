#include "sdk/runtime/publication/scratch.h"

#include <algorithm>

namespace runtime {
namespace {

// The largest use of a buffer over the last leases.
struct Peak {
  size_t window = 0;
};

struct ThreadScratch {
  Scratch scratch;
  bool leased = false;
  unsigned leases = 0;
  Peak json, text, payload, fields;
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

void FieldNodes::Set(const std::string& key, core::Value value) {
  if (spare_.empty()) {
    map_.insert_or_assign(key, std::move(value));
    return;
  }
  core::Map::node_type node = std::move(spare_.back());
  spare_.pop_back();
  node.key() = key;  // keeps the key's capacity
  node.mapped() = std::move(value);
  auto placed = map_.insert(std::move(node));
  if (!placed.inserted) {
    placed.position->second = std::move(placed.node.mapped());
    spare_.push_back(std::move(placed.node));
  }
}

void FieldNodes::Clear() {
  while (!map_.empty()) spare_.push_back(map_.extract(map_.begin()));
}

void FieldNodes::Shrink(size_t keep) {
  if (spare_.size() > keep) spare_.resize(keep);
  spare_.shrink_to_fit();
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
  t.fields.window = std::max(t.fields.window, scratch_->fields.Map().size());
  scratch_->fields.Clear();
  if (windowEnds) {
    scratch_->fields.Shrink(t.fields.window);
    t.fields.window = 0;
  }
  t.leased = false;
}

}  // namespace runtime
