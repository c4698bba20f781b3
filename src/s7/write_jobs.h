#pragma once
// How the items of a multi-item write travel: the data part each item adds to
// a job, and the split of a command's items, in order, into jobs that each
// fit the negotiated PDU.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "s7/client.h"

namespace s7 {

// The data part of one write item: its transport size, the length field as
// the wire carries it and the count of data bytes.
struct WriteShape {
  uint8_t transport;
  uint32_t lengthField;
  int64_t bytes;
};
WriteShape WriteShapeOf(const S7DataItem& item);

// Bytes of a whole write job frame (TPKT and COTP included) carrying
// `itemCount` items whose data parts (header, data, fill byte) add up to
// `dataBytes`. A job is sent only when this is within the PDU length.
int64_t WriteJobBytes(size_t itemCount, int64_t dataBytes);
// Data part of one item: 4 header bytes, the data and a fill byte after odd data.
int64_t WriteItemBytes(const S7DataItem& item);

// Item counts of consecutive jobs, in item order, each within `pduLength`
// and kMaxJobItems; `tooLarge` names the first item no job can carry alone
// (the counts are then empty).
struct WriteJobs {
  std::vector<size_t> counts;
  std::optional<size_t> tooLarge;
};
WriteJobs PlanWriteJobs(std::span<const S7DataItem> items, int pduLength);

}  // namespace s7
