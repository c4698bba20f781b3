#pragma once
// The S7 data types of tags and command ops: one table entry per type name
// with its size, its default byte count, its decoder and its encoder. A type
// name is parsed once where a configuration or request brings it in; the poll
// and the write work from the parsed type.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sdk/core/result.h"
#include "sdk/core/value.h"

namespace codec {

// One per accepted name (exact, upper case); Unknown stands for any other.
enum class DataType : uint8_t {
  Unknown,
  Bool,
  Byte,
  USInt,
  SInt,
  Int,
  UInt,
  Word,
  DInt,
  UDInt,
  DWord,
  Time,
  Real,
  LInt,
  ULInt,
  LWord,
  String,
  WString,
};

DataType ParseDataType(std::string_view name);

// Bytes of a tag (from its first one) to its typed value; an absent buffer
// reads as no bytes.
using Decoder = core::Result<core::Value> (*)(int bitIndex, std::optional<std::span<const uint8_t>> buf);
// A value's text to the bytes to write. `name` is the type name as given
// (failures of an unknown type name it); `shown` is the value as failures
// print it. "BOOL" gives one byte, 1 or 0: the bit, not the byte written.
using Encoder = core::Result<core::Bytes> (*)(std::string_view name, const std::string& text, const std::string& shown);

struct DataTypeInfo {
  std::string_view name;  // empty for Unknown
  int64_t size;           // bytes decoded; 0 for the texts, which take all
  int64_t defaultAmount;  // byte count when none is configured; 0: one must be
  Decoder decode;
  Encoder encode;
};

const DataTypeInfo& Info(DataType type);

}  // namespace codec
