#pragma once
// How a run of items (of one size or of several) is split into multi-item
// read requests, each measured against the PDU by the wire layer's read
// budget.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "s7/client.h"
#include "s7/wire.h"

namespace plc_driver {

// Items per request for a configured "s7.group": group + 1, clamped to
// 1..s7::MaxItemsPerRequest(pduLength).
int BatchLimit(int64_t group, int pduLength);

// Data bytes the PLC answers for one read item.
int64_t ReplyDataBytes(const s7::S7DataItem& item);

struct PlannedRead {
  // One item whose reply alone exceeds the PDU: read with the area read,
  // which splits it into chunks.
  bool areaRead = false;
  std::vector<size_t> items;  // indexes into the planned list, in request order
};

// Splits `items` (in request order) into consecutive multi-item reads of at
// most `maxItems` items each, every one with request and reply within
// `pduLength`; an item too large for any reply becomes an area read of its own.
std::vector<PlannedRead> PlanBatches(std::span<const s7::S7DataItem* const> items, int pduLength, int maxItems);

}  // namespace plc_driver
