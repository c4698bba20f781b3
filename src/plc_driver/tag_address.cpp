#include "plc_driver/tag_address.h"

#include <fmt/format.h>

#include "s7/client.h"

namespace plc_driver {
namespace {

// B, W or D by the bytes a value takes.
char sizeLetter(codec::DataType type) {
  switch (codec::Info(type).size) {
    case 2: return 'W';
    case 4: return 'D';
    default: return 'B';
  }
}

// The letters of a byte area, empty for the others.
const char* byteAreaPrefix(int64_t area) {
  switch (area) {
    case s7::S7AreaPE: return "I";
    case s7::S7AreaPA: return "Q";
    case s7::S7AreaMK: return "M";
    case s7::S7AreaS200: return "S";
    case s7::S7AreaSM200: return "SM";
    default: return "";
  }
}

}  // namespace

std::string TagAddress(const models::Tag& tag, codec::DataType type) {
  const bool bit = type == codec::DataType::Bool;
  switch (tag.Area) {
    case s7::S7AreaAI200: return fmt::format("AIW{}", tag.Start);
    case s7::S7AreaAQ200: return fmt::format("AQW{}", tag.Start);
    case s7::S7AreaTM:
    case s7::S7AreaTM200: return fmt::format("T{}", tag.Start);
    case s7::S7AreaCT: return fmt::format("C{}", tag.Start);
    case s7::S7AreaDB:
      if (tag.DBNumber == 1) {
        return bit ? fmt::format("V{}.{}", tag.Start, tag.BitIndex) : fmt::format("V{}{}", sizeLetter(type), tag.Start);
      }
      return bit ? fmt::format("DB{}.DBX{}.{}", tag.DBNumber, tag.Start, tag.BitIndex)
                 : fmt::format("DB{}.DB{}{}", tag.DBNumber, sizeLetter(type), tag.Start);
    default: break;
  }
  const char* prefix = byteAreaPrefix(tag.Area);
  if (*prefix == '\0') return fmt::format("area 0x{:02X} {}", tag.Area, tag.Start);
  return bit ? fmt::format("{}{}.{}", prefix, tag.Start, tag.BitIndex)
             : fmt::format("{}{}{}", prefix, sizeLetter(type), tag.Start);
}

}  // namespace plc_driver
