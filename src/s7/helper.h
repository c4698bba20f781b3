#pragma once
// Value conversions of the S7 client: BCD, the 8-byte DATE_AND_TIME format
// and the day count of block dates. Every read and write is bounds-checked
// against the buffer given.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "sdk/core/error.h"
#include "sdk/core/result.h"

namespace s7 {

using TimePoint = std::chrono::sys_time<std::chrono::milliseconds>;

uint8_t encodeBcd(int v);
int decodeBcd(uint8_t b);

// Date of a block time stamp: days since 1 January 1984, as dd.mm.yyyy.
std::string siemensTimestamp(int64_t days);

struct Helper {
  // DATE_AND_TIME at pos, UTC. The day of the week is not checked.
  static core::Result<TimePoint> GetDateTimeAt(std::span<const uint8_t> buffer, size_t pos);
  // Writes the 8 bytes at pos. Years outside 1990..2089 cannot be written.
  static core::Error SetDateTimeAt(std::span<uint8_t> buffer, size_t pos, TimePoint t);
};

}  // namespace s7
