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
  // Byte pointers of the payload's own type: one memmove, where char
  // iterators were copied and converted byte by byte.
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  payload.assign(bytes, bytes + s.size());
  return payload;
}

void FieldList::Add(std::string_view key, core::Value value) { entries_.push_back({key, std::move(value)}); }

void FieldList::Add(std::string_view key, std::string_view suffix, core::Value value) {
  if (keysUsed_ == keys_.size()) keys_.emplace_back();
  std::string& owned = keys_[keysUsed_++];
  owned.assign(key).append(suffix);  // keeps the capacity of the last message's key
  entries_.push_back({owned, std::move(value)});
}

std::span<const entity::KeyedValue> FieldList::Sorted() {
  auto less = [](const entity::KeyedValue& a, const entity::KeyedValue& b) { return a.Key < b.Key; };
  if (std::adjacent_find(entries_.begin(), entries_.end(), [&](const auto& a, const auto& b) {
        return !less(a, b);
      }) == entries_.end()) {
    return entries_;
  }
  // Sorted through kept index and output lists: a stable sort would take a
  // fresh buffer of the fields' size each time.
  order_.resize(entries_.size());
  for (uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
  std::sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) {
    return entries_[a].Key < entries_[b].Key || (entries_[a].Key == entries_[b].Key && a < b);
  });
  sorted_.clear();
  for (size_t i = 0; i < order_.size(); ++i) {
    entity::KeyedValue& e = entries_[order_[i]];
    if (i + 1 < order_.size() && entries_[order_[i + 1]].Key == e.Key) continue;  // a later value follows
    sorted_.push_back(std::move(e));
  }
  entries_.swap(sorted_);
  return entries_;
}

void FieldList::Clear() {
  entries_.clear();
  sorted_.clear();
  keysUsed_ = 0;
}

void FieldList::Shrink(size_t keep) {
  if (entries_.capacity() / 2 > keep) {
    std::vector<entity::KeyedValue> smaller;
    smaller.reserve(keep);
    entries_.swap(smaller);
    sorted_ = {};
    order_ = {};
  }
  if (keys_.size() > keep) keys_.resize(keep);
  keys_.shrink_to_fit();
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
  t.fields.window = std::max(t.fields.window, scratch_->fields.Size());
  scratch_->fields.Clear();
  if (windowEnds) {
    scratch_->fields.Shrink(t.fields.window);
    t.fields.window = 0;
  }
  t.leased = false;
}

}  // namespace runtime
