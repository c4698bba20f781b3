#pragma once
// Conversions of configuration texts to field types. Numbers and booleans may
// come as text from any layer; a text that does not convert is an error.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/result.h"

namespace runtime {

// "1m30s", "250ms", "-1.5h", "0" (unit notation, units ns us µs μs ms s m h) or
// a bare integer counting nanoseconds.
core::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Decimal or 0x-prefixed integer, within [min, max]. The empty text is 0.
core::Result<int64_t> ParseInt(std::string_view text, int64_t min, int64_t max);
core::Result<uint64_t> ParseUint(std::string_view text, uint64_t max);
// 1 t T TRUE true True / 0 f F FALSE false False; the empty text is false.
core::Result<bool> ParseBool(std::string_view text);
// A comma-separated text as a list; the empty text is the empty list.
std::vector<std::string> SplitList(std::string_view text);

}  // namespace runtime
