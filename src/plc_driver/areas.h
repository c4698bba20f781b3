#pragma once
// The S7 areas the driver reads and writes, and how an item addresses them.
#include <cstdint>

#include "s7/client.h"

namespace plc_driver {

// Areas a poll may read. The merge leaves a tag of any other code out of its
// device, and a read plan never sends such an item: only its tag fails.
bool allowedArea(int64_t area);

// True for areas whose addresses count bytes (inputs, outputs, flags, V/DB).
bool byteArea(int64_t area);

// Counters and timers of the 200 family: addressed by number, one element
// of their own transport at a time.
constexpr bool counterOrTimer(int64_t area) { return area == s7::S7AreaCT || area == s7::S7AreaTM200; }

// The Start of a data item for a configured start: counters and timers go by
// number, everything else by bit (bit 0 of the byte).
constexpr int64_t itemAddress(int64_t area, int64_t start) { return counterOrTimer(area) ? start : start * 8; }

}  // namespace plc_driver
