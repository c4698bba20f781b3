#pragma once
// Text forms of values on the command line: the value a write carries, the
// value a read shows and the time a clock is set to.
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "s7/address.h"
#include "sdk/core/value.h"
#include "sdk/core/result.h"

namespace s7ctl {

// The bytes a write of `text` to a variable of this type carries, big-endian.
// Bits take 0/1/true/false; bytes and words take 0..max or, for words and
// double words, negative numbers down to the signed minimum; double words
// also take a decimal with a point or exponent as a 32-bit real. Timers and
// counters take their value.
core::Result<std::vector<uint8_t>> EncodeValue(const s7::Address& a, const std::string& text);

// RFC 3339 time ("2024-03-15T13:45:30Z", "...30.5+01:00") or "now".
core::Result<std::chrono::sys_time<std::chrono::milliseconds>> ParseTime(const std::string& text);
// UTC with milliseconds: 2024-03-15T13:45:30.123Z.
std::string FormatTime(std::chrono::sys_time<std::chrono::milliseconds> t);

// A value read from a PLC as JSON: bits as booleans, bytes and words as
// numbers (the kinds a variable read yields); null for any other kind.
nlohmann::json JsonValue(const core::Value& v);

// Name of a variable type in the output.
const char* TypeName(s7::VarType t);

}  // namespace s7ctl
