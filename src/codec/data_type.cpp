/*
 * Maps a type name to an enum value and an enum value to its table row. ParseDataType returns the
 * index of the matching row and Info indexes with it, so row positions and enum order have to
 * agree. Neither call reports failure: an unrecognised name or value ends at row 0, whose decoder
 * and encoder return the error.
 */
#include "codec/data_type.h"

#include <array>

#include "codec/codecs.h"

namespace codec {
namespace {

using namespace entries;

// In enum order. TIME decodes 4 bytes but, like the texts, has no default
// byte count; an unknown name counts one byte.
constexpr std::array<DataTypeInfo, 18> kTypes{{
    {"", 0, 1, decodeUnknown, encodeUnknown},
    {"BOOL", 1, 1, decodeBool, encodeBool},
    {"BYTE", 1, 1, decodeU8, encodeU8},
    {"USINT", 1, 1, decodeU8, encodeU8},
    {"SINT", 1, 1, decodeI8, encodeI8},
    {"INT", 2, 2, decodeI16, encodeI16},
    {"UINT", 2, 2, decodeU16, encodeU16},
    {"WORD", 2, 2, decodeU16, encodeU16},
    {"DINT", 4, 4, decodeI32, encodeI32},
    {"UDINT", 4, 4, decodeU32, encodeU32},
    {"DWORD", 4, 4, decodeU32, encodeU32},
    {"TIME", 4, 0, decodeU32, encodeU32},
    {"REAL", 4, 4, decodeReal, encodeReal},
    {"LINT", 8, 8, decodeI64, encodeI64},
    {"ULINT", 8, 8, decodeU64, encodeU64},
    {"LWORD", 8, 8, decodeU64, encodeU64},
    {"STRING", 0, 0, decodeText, encodeText},
    {"WSTRING", 0, 0, decodeText, encodeText},
}};
// Compares the counts, not the order: a new type needs its row at the same position as its enum
// value.
static_assert(kTypes.size() == static_cast<size_t>(DataType::WString) + 1);

}  // namespace

DataType ParseDataType(std::string_view name) {
  if (name.empty()) return DataType::Unknown;
  // Starts after row 0, which has no name to match.
  for (size_t i = 1; i < kTypes.size(); ++i) {
    if (kTypes[i].name == name) return static_cast<DataType>(i);
  }
  return DataType::Unknown;
}

const DataTypeInfo& Info(DataType type) {
  const auto i = static_cast<size_t>(type);
  return i < kTypes.size() ? kTypes[i] : kTypes[0];
}

}  // namespace codec
