#pragma once
// Variables written in S7 address syntax (DB10.DBW4, MB4, I0.1) and the
// S7-200 SMART forms (V10.3, VW100, AIW16, T37, C5), parsed into the item a
// read or write request carries.
#include <cstdint>
#include <string>
#include <string_view>

#include <span>

#include "sdk/core/result.h"
#include "sdk/core/value.h"

namespace s7 {

// What the bytes of a variable mean.
enum class VarType { Bit, Byte, Word, DWord, AnalogWord, Timer, Counter };

struct Address {
  std::string Text;  // normalised: upper case, no blanks
  int Area = 0;      // area code of the request item
  int DBNumber = 0;  // data blocks only (V memory is DB 1)
  int Start = 0;     // byte offset; element number of timers and counters
  int Bit = 0;       // bits only
  VarType Type = VarType::Byte;

  // Transport size of the request item and the element count it asks for.
  int WordLen() const;
  // Bytes the PLC answers for the variable.
  int ReplyBytes() const;
  // Bytes a write carries (the value only; timers and counters too).
  int ValueBytes() const;
};

// Texts of the failures, fixed since callers match them.
inline constexpr std::string_view kErrEmptyVariable = "input variable is empty, variable should be S7 syntax";
inline constexpr std::string_view kErrArea = "error when parsing db area";
inline constexpr std::string_view kErrDbEmpty = "Db Area read variable should not be empty";
inline constexpr std::string_view kErrDbType = "error when parsing dbtype";
inline constexpr std::string_view kErrBit = "Db read bit is invalid";

core::Result<Address> ParseAddress(std::string_view variable);

// The value of a variable from the bytes the PLC sent for it (ReplyBytes
// long): bool for bits, uint8/uint16/uint32 for bytes, words and double
// words, int16 for analog words, the value after the status byte for timers
// (uint32) and counters (uint16).
core::Value DecodeVariable(const Address& a, std::span<const uint8_t> raw);

}  // namespace s7
