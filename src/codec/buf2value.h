#pragma once
// PLC bytes of one tag to a typed value, by S7 data type. Numbers are
// big-endian as the PLC stores them.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "sdk/core/result.h"
#include "sdk/core/value.h"
#include "codec/data_type.h"

namespace codec {

// `buf` holds the tag's bytes from its first one; bytes beyond the type's size
// are ignored. An absent buffer reads as no bytes ("STRING" gives "<nil>").
core::Result<core::Value> Buf2TypeValue(DataType type, int bitIndex, std::optional<std::span<const uint8_t>> buf);
core::Result<core::Value> Buf2TypeValue(const std::string& typeName, int bitIndex,
                                        std::optional<std::span<const uint8_t>> buf);

}  // namespace codec
