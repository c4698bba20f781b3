/*
 * Turns the raw bytes of a tag into a typed value. Buf2TypeValue looks up the type's table row and
 * calls its decoder; the numeric decoders go through number and readBig, which assemble the bytes
 * and report short input as an error. The functions keep no state, so a result depends on the
 * type, the bit index and the bytes alone.
 */
#include "codec/buf2value.h"

#include <bit>

#include "codec/codecs.h"

namespace codec {
namespace {

// Big-endian read of N bytes: "EOF" when there are none, "unexpected EOF"
// when there are some but too few.
template <typename T>
core::Result<T> readBig(std::span<const uint8_t> buf) {
  if (buf.empty()) return core::Eof();
  if (buf.size() < sizeof(T)) return core::UnexpectedEof();
  std::make_unsigned_t<T> u = 0;
  // Shifts earlier bytes up as each new one arrives: 01 02 gives 0x01, then 0x0102 = 258. The
  // unsigned type keeps the sign bit out of the shifts.
  for (size_t i = 0; i < sizeof(T); ++i) u = static_cast<decltype(u)>((u << 8) | buf[i]);
  // The cast reinterprets the pattern as signed where T is signed: FF FE is 0xFFFE, which becomes
  // -2 for int16_t.
  return static_cast<T>(u);
}

template <typename T>
core::Result<core::Value> number(entries::Buf buf) {
  auto r = readBig<T>(buf.value_or(std::span<const uint8_t>()));
  if (!r.ok()) return r.error();
  return core::Value(*r);
}

}  // namespace

namespace entries {

core::Result<core::Value> decodeBool(int bitIndex, Buf maybeBuf) {
  std::span<const uint8_t> buf = maybeBuf.value_or(std::span<const uint8_t>());
  if (buf.empty()) return core::New("BOOL值转换失败,字节长度为0");
  if (bitIndex < 0 || bitIndex > 7) return core::Errorf("BOOL值转换失败,位索引越界:{}", bitIndex);
  // Bit 0 is the lowest: 0x05 with index 2 gives 1. The value is an integer 0 or 1, not a bool.
  return core::Value(static_cast<int64_t>((buf[0] >> bitIndex) & 1));
}
core::Result<core::Value> decodeU8(int, Buf buf) { return number<uint8_t>(buf); }
core::Result<core::Value> decodeI8(int, Buf buf) { return number<int8_t>(buf); }
core::Result<core::Value> decodeI16(int, Buf buf) { return number<int16_t>(buf); }
core::Result<core::Value> decodeU16(int, Buf buf) { return number<uint16_t>(buf); }
core::Result<core::Value> decodeI32(int, Buf buf) { return number<int32_t>(buf); }
core::Result<core::Value> decodeU32(int, Buf buf) { return number<uint32_t>(buf); }
core::Result<core::Value> decodeI64(int, Buf buf) { return number<int64_t>(buf); }
core::Result<core::Value> decodeU64(int, Buf buf) { return number<uint64_t>(buf); }
core::Result<core::Value> decodeReal(int, Buf buf) {
  auto r = readBig<uint32_t>(buf.value_or(std::span<const uint8_t>()));
  if (!r.ok()) return r.error();
  // The four bytes are reinterpreted, not converted: 3F 80 00 00 gives 1.0.
  return core::Value(std::bit_cast<float>(*r));
}
// An absent buffer and an empty one differ here: the first gives "<nil>", the second an empty
// string.
core::Result<core::Value> decodeText(int, Buf buf) {
  if (!buf) return core::Value("<nil>");
  return core::Value(std::string(buf->begin(), buf->end()));
}
core::Result<core::Value> decodeUnknown(int, Buf) { return core::New("无相应返回类型"); }

}  // namespace entries

core::Result<core::Value> Buf2TypeValue(DataType type, int bitIndex, std::optional<std::span<const uint8_t>> buf) {
  return Info(type).decode(bitIndex, buf);
}

core::Result<core::Value> Buf2TypeValue(const std::string& typeName, int bitIndex,
                                        std::optional<std::span<const uint8_t>> buf) {
  return Buf2TypeValue(ParseDataType(typeName), bitIndex, buf);
}

}  // namespace codec
