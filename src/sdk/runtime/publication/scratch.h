#pragma once
// Buffers of one publishing thread, reused from message to message. A poll
// publishes a point and its run log whose texts grow with the device's tags;
// building them in fresh strings maps and unmaps large blocks (and faults in
// their pages) on every poll, while a reused buffer stays mapped.
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/value.h"
#include "sdk/entity/json.h"

namespace runtime {

// A message's fields as they are converted, put in key order once all are
// in. A poll's point comes in its plan's order, which is by tag id, so the
// order is usually found in one pass with no map and no sort. The storage is
// kept from message to message.
class FieldList {
 public:
  // key = value; `key` must stay valid until Clear (a tag id of the point).
  void Add(std::string_view key, core::Value value);
  // key + suffix = value, the key kept in the list's own storage ("id__invalid").
  void Add(std::string_view key, std::string_view suffix, core::Value value);
  bool Empty() const { return entries_.empty(); }
  size_t Size() const { return entries_.size(); }
  // The fields in ascending key order, each key once with the last value
  // added for it.
  std::span<const entity::KeyedValue> Sorted();
  // Empties the list, keeping its storage for the next message.
  void Clear();
  // Frees storage kept for far more than `keep` fields.
  void Shrink(size_t keep);
  size_t Capacity() const { return entries_.capacity(); }

 private:
  std::vector<entity::KeyedValue> entries_;
  std::vector<entity::KeyedValue> sorted_;  // with order_: a sort's output, kept
  std::vector<uint32_t> order_;
  std::deque<std::string> keys_;  // composed keys; a deque never moves them
  size_t keysUsed_ = 0;
};

struct Scratch {
  FieldList fields;     // the data point's fields as they are converted
  std::string json;     // the message as it is written
  std::string text;     // a point's text laid out for a log line
  core::Bytes payload;  // the bytes handed to the bus

  // `payload` = the bytes of `s`, keeping its capacity.
  const core::Bytes& Payload(std::string_view s);
};

// The calling thread's scratch for the lifetime of the lease; a fresh one when
// the thread's is already leased (a publication inside a publication).
class ScratchLease {
 public:
  ScratchLease();
  ~ScratchLease();
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  Scratch& operator*() { return *scratch_; }
  Scratch* operator->() { return scratch_; }

 private:
  Scratch* scratch_;
  std::unique_ptr<Scratch> own_;
};

}  // namespace runtime
