/*
 * Decodes the raw bytes of one tag in two steps: the type name becomes an enum value, then a
 * switch picks the decoder. Integers go through number, which wraps the result of readBig in a
 * Value of that width and signedness, while BOOL, REAL and strings have branches of their own.
 * Failures are returned as error results.
 */
#include "utils/buf2value.h"

#include <bit>
#include <cstring>

namespace utils {
namespace {

// Big-endian read of N bytes: "EOF" when there are none, "unexpected EOF"
// when there are some but too few.
template <typename T>
core::Result<T> readBig(std::span<const uint8_t> buf) {
  if (buf.empty()) return core::Eof();
  if (buf.size() < sizeof(T)) return core::UnexpectedEof();
  std::make_unsigned_t<T> u = 0;
  // Shifts bytes in from the most significant end: 0x12 0x34 gives 0x12, then 0x1234. The work is
  // done unsigned and the sign appears only in the final cast, so FF FE read as int16_t is -2.
  for (size_t i = 0; i < sizeof(T); ++i) u = static_cast<decltype(u)>((u << 8) | buf[i]);
  return static_cast<T>(u);
}

template <typename T>
core::Result<core::Value> number(std::span<const uint8_t> buf) {
  auto r = readBig<T>(buf);
  if (!r.ok()) return r.error();
  return core::Value(*r);
}

}  // namespace

// Matching is exact and case-sensitive, so "int" gives Unknown.
ValueType ParseValueType(const std::string& t) {
  if (t == "BOOL") return ValueType::Bool;
  if (t == "BYTE" || t == "USINT") return ValueType::Byte;
  if (t == "SINT") return ValueType::SInt;
  if (t == "INT") return ValueType::Int;
  if (t == "UINT" || t == "WORD") return ValueType::UInt;
  if (t == "DINT") return ValueType::DInt;
  if (t == "UDINT" || t == "DWORD" || t == "TIME") return ValueType::UDInt;
  if (t == "REAL") return ValueType::Real;
  if (t == "LINT") return ValueType::LInt;
  if (t == "ULINT" || t == "LWORD") return ValueType::ULInt;
  if (t == "STRING" || t == "WSTRING") return ValueType::String;
  return ValueType::Unknown;
}

core::Result<core::Value> Buf2TypeValue(const std::string& t, int bitIndex,
                                        std::optional<std::span<const uint8_t>> maybeBuf) {
  return Buf2TypeValue(ParseValueType(t), bitIndex, maybeBuf);
}

core::Result<core::Value> Buf2TypeValue(ValueType t, int bitIndex, std::optional<std::span<const uint8_t>> maybeBuf) {
  // Absent and empty look the same from here on, so numbers report EOF for both; the String branch
  // goes back to maybeBuf to tell them apart.
  std::span<const uint8_t> buf = maybeBuf.value_or(std::span<const uint8_t>());
  switch (t) {
    case ValueType::Bool:
      if (buf.empty()) return core::New("BOOL值转换失败,字节长度为0");
      if (bitIndex < 0 || bitIndex > 7) return core::Errorf("BOOL值转换失败,位索引越界:{}", bitIndex);
      // Bit 0 is the least significant: 0x80 with bitIndex 7 gives 1. The result is an int64_t,
      // not a bool.
      return core::Value(static_cast<int64_t>((buf[0] >> bitIndex) & 1));
    case ValueType::Byte: return number<uint8_t>(buf);
    case ValueType::SInt: return number<int8_t>(buf);
    case ValueType::Int: return number<int16_t>(buf);
    case ValueType::UInt: return number<uint16_t>(buf);
    case ValueType::DInt: return number<int32_t>(buf);
    case ValueType::UDInt: return number<uint32_t>(buf);
    case ValueType::Real: {
      auto r = readBig<uint32_t>(buf);
      if (!r.ok()) return r.error();
      // Reinterprets the bits instead of converting the number: 3F 80 00 00 becomes 1.0f, not
      // 1065353216.
      return core::Value(std::bit_cast<float>(*r));
    }
    case ValueType::LInt: return number<int64_t>(buf);
    case ValueType::ULInt: return number<uint64_t>(buf);
    case ValueType::String:
      if (!maybeBuf) return core::Value("<nil>");
      // Takes the whole buffer, so the caller's span decides the length.
      return core::Value(std::string(buf.begin(), buf.end()));
    case ValueType::Unknown: break;
  }
  return core::New("无相应返回类型");
}

}  // namespace utils
