#pragma once
// A command value to the PLC bytes of an S7 data type. Numbers are written
// big-endian. Pure: a bit write's byte is read by the caller.
#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/core/result.h"
#include "sdk/core/value.h"
#include "codec/data_type.h"

namespace codec {

// The value as the text the encoders parse: shortest round-trip digits for
// floats, decimal for integers, "true"/"false", a text unchanged.
core::Result<std::string> ValueText(const core::Value& value);

// The bytes for `value` as `type`; `typeName` is the name as configured, which
// a failure for an unknown type shows. "BOOL" gives the bit (one byte, 1 or
// 0), which the caller writes as a single bit.
core::Result<core::Bytes> EncodeValue(DataType type, std::string_view typeName, const core::Value& value);

}  // namespace codec
