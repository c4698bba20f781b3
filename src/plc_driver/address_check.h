#pragma once
// Bounds of where a tag or command op may point. The bit address of an item
// travels in 24 bits and its element count in 16: anything beyond cannot be
// asked of a PLC, and buffers are sized from the count, so such values are
// refused where the configuration or the request brings them in.
#include <cstdint>

#include "sdk/core/error.h"

namespace plc_driver {

inline constexpr int64_t kMaxAmount = 0xFFFF;
inline constexpr int64_t kMaxBitAddress = 0xFFFFFF;

// Counters and timers are addressed by number, all other areas by byte.
core::Error CheckAddress(int64_t area, int64_t start, int64_t amount);

}  // namespace plc_driver
