#pragma once
// How the items of one group are split into multi-item read requests. A PLC
// refuses a request whole when either the request or its reply is longer
// than the negotiated PDU, so both are measured here, not only the request.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "s7/client.h"

namespace plc_driver {

// Reply PDU of a multi-item read: S7 ack header (12) and parameter (2), then
// per item a 4-byte header, the data and a fill byte after odd data unless it
// is the last.
inline constexpr int64_t kReplyHeader = 14;
inline constexpr int64_t kReplyItemHeader = 4;

// Largest number of items a multi-item read may carry: 20, or fewer when
// their 12-byte request items would not fit the PDU.
int MaxItemsPerRequest(int pduLength);

// Items per request for a configured "s7.group": group + 1, clamped to
// 1..MaxItemsPerRequest(pduLength).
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
