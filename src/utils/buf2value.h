#pragma once
// PLC bytes of one tag to a typed value, by S7 type name. Numbers are
// big-endian as the PLC stores them.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "sdk/core/result.h"
#include "sdk/core/value.h"

namespace utils {

// S7 type names the codec knows; Unknown stands for any other name.
enum class ValueType : uint8_t { Unknown, Bool, Byte, SInt, Int, UInt, DInt, UDInt, Real, LInt, ULInt, String };

// The type of a name, parsed once so a poll need not compare texts per tag.
ValueType ParseValueType(const std::string& typeName);

// `buf` holds the tag's bytes from its first one; bytes beyond the type's size
// are ignored. An absent buffer reads as no bytes ("STRING" gives "<nil>").
core::Result<core::Value> Buf2TypeValue(const std::string& typeName, int bitIndex,
                                        std::optional<std::span<const uint8_t>> buf);
core::Result<core::Value> Buf2TypeValue(ValueType type, int bitIndex, std::optional<std::span<const uint8_t>> buf);

}  // namespace utils
