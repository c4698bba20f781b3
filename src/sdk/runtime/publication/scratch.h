#pragma once
// Buffers of one publishing thread, reused from message to message. A poll
// publishes a point and its run log whose texts grow with the device's tags;
// building them in fresh strings maps and unmaps large blocks (and faults in
// their pages) on every poll, while a reused buffer stays mapped.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/value.h"

namespace runtime {

// A message's fields whose map nodes are reused from message to message: a
// point of thousands of tags would otherwise allocate and free a node per
// value on every poll.
class FieldNodes {
 public:
  core::Map& Map() { return map_; }
  // fields[key] = value, in a spare node when there is one.
  void Set(const std::string& key, core::Value value);
  // Empties the map, keeping its nodes for the next message.
  void Clear();
  // Frees spare nodes beyond `keep`.
  void Shrink(size_t keep);
  size_t Spare() const { return spare_.size(); }

 private:
  core::Map map_;
  std::vector<core::Map::node_type> spare_;
};

struct Scratch {
  FieldNodes fields;    // the data point's fields as they are converted
  std::string json;     // the message as it is written
  std::string text;     // a run-log text before it is escaped into `json`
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
