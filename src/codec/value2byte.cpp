/*
 * Converts a command value to PLC bytes in two steps: the value becomes text, then the encoder of
 * its data type parses that text and lays out the bytes. Going through text gives every source
 * kind the same range and syntax checks, so a float 12.0 can be written to an integer type while
 * 12.5 is refused. EncodeValue drives both steps and finds the encoder through Info; the functions
 * in entries have the Encoder signature.
 */
#include "codec/value2byte.h"

#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "codec/codecs.h"
#include "sdk/core/bool_text.h"
#include "sdk/core/format.h"

namespace codec {
namespace {

// Parser failures carry the standard numeric parser's wording, which operators
// recognise from the platform's other drivers.
std::string quote(const std::string& s) {
  // Quotes and backslashes inside the text get a backslash, so the end of the quoted value stays
  // recognisable in a message.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

core::Error syntaxError(const char* fn, const std::string& s) {
  return core::Errorf("strconv.{}: parsing {}: invalid syntax", fn, quote(s));
}
core::Error rangeError(const char* fn, const std::string& s) {
  return core::Errorf("strconv.{}: parsing {}: value out of range", fn, quote(s));
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Unsigned decimal of `bits` bits: digits only, no sign.
core::Result<uint64_t> parseUint(const std::string& s, int bits) {
  // The end pointer of from_chars is not looked at below; this check is what guarantees that the
  // whole text is a number.
  if (!allDigits(s)) return syntaxError("ParseUint", s);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Shifting a 64-bit value by 64 is undefined, hence the separate case. For 8 bits the maximum is
  // (1 << 8) - 1 = 255, so "256" is out of range.
  const uint64_t max = bits == 64 ? UINT64_MAX : (uint64_t(1) << bits) - 1;
  // On overflow from_chars leaves v at 0, which would pass the comparison with max; the error code
  // has to be tested as well.
  if (ec == std::errc::result_out_of_range || v > max) return rangeError("ParseUint", s);
  return v;
}

// Signed decimal of `bits` bits: an optional sign, then digits only.
core::Result<int64_t> parseInt(const std::string& s, int bits) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!allDigits(digits)) return syntaxError("ParseInt", s);
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  // The negative side reaches one further: with 8 bits the limit is 128 for "-128" but 127 for
  // "128", which fails.
  const uint64_t limit = negative ? uint64_t(1) << (bits - 1) : (uint64_t(1) << (bits - 1)) - 1;
  if (ec == std::errc::result_out_of_range || mag > limit) return rangeError("ParseInt", s);
  // Negating in unsigned arithmetic keeps the lowest 64-bit value valid; its magnitude does not
  // fit in int64_t, so a signed negation would overflow.
  return negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative char values, so bytes above 127 go through unsigned char.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Decimal rounded once, directly to 32 bits; a magnitude beyond the 32-bit
// range fails, an underflow gives zero or a subnormal.
core::Result<float> parseFloat32(const std::string& s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // from_chars takes no leading plus, so the sign is cut off above and multiplied back in at the
  // end. That also keeps the sign of zero: "-0" gives -0.0.
  const float sign = negative ? -1.0f : 1.0f;
  if (equalFold(body, "inf") || equalFold(body, "infinity")) return sign * std::numeric_limits<float>::infinity();
  if (equalFold(body, "nan")) return std::numeric_limits<float>::quiet_NaN();
  // Only digits, one point and an exponent: the words are handled above.
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body[0])) || body[0] == '.')) {
    return syntaxError("ParseFloat", s);
  }
  float v = 0;
  const char* end = body.data() + body.size();
  auto [p, ec] = std::from_chars(body.data(), end, v, std::chars_format::general);
  // Tested before the range, so trailing text is a syntax error even when the number in front of
  // it is too large, as in "1e99x".
  if (ec == std::errc::invalid_argument || p != end) return syntaxError("ParseFloat", s);
  if (ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow through the wider type; when that is out
    // of range too, the exponent's sign decides.
    double wide = 0;
    auto [q, ec2] = std::from_chars(body.data(), end, wide, std::chars_format::general);
    bool underflow = false;
    // "1e-50" fits a double and is below 1, so it is an underflow and becomes 0; "1e39" also fits
    // but is above 1 and fails.
    if (ec2 == std::errc()) {
      underflow = std::fabs(wide) < 1;
    } else {
      // Beyond the double range as well: "1e-400" has a minus after the e and counts as underflow,
      // with wide still 0; "1e400" is refused.
      auto e = body.find_first_of("eE");
      underflow = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
    }
    if (!underflow) return rangeError("ParseFloat", s);
    v = static_cast<float>(wide);
  }
  return sign * v;
}

core::Result<bool> parseBool(const std::string& s) {
  if (auto b = core::ParseBoolText(s)) return *b;
  return syntaxError("ParseBool", s);
}

// Shortest round-trip digits without an exponent (12.0 -> "12").
template <typename F>
std::string plainFloat(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Fixed notation of a double can take more than 300 characters (1e308 has 309 digits). The
  // buffer holds the longest case, so the result's error code is not checked.
  char buf[400];
  // Fixed format matters because parseInt and parseUint refuse an exponent: 1e6 must become
  // "1000000". The template keeps a float a float, so 0.1f prints as "0.1" and not with the extra
  // digits of its double.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

template <typename U>
core::Bytes bigEndian(U v) {
  core::Bytes out(sizeof(U));
  // The most significant byte goes first: for the 16-bit 0x1234, i = 0 shifts by 8 and gives 0x12,
  // i = 1 shifts by 0 and gives 0x34.
  for (size_t i = 0; i < sizeof(U); ++i) out[i] = static_cast<uint8_t>(v >> (8 * (sizeof(U) - 1 - i)));
  return out;
}

// U is the unsigned type of the target's width: its size sets the range parseInt checks, and the
// cast yields the two's complement pattern. -2 as uint16_t is 0xFFFE, written FF FE.
template <typename U>
core::Result<core::Bytes> signedOf(std::string_view name, const std::string& text, const std::string& shown) {
  auto v = parseInt(text, static_cast<int>(sizeof(U) * 8));
  if (!v.ok()) return core::Errorf("写入类型转换失败:{}到{}", shown, name);
  return bigEndian(static_cast<U>(*v));
}

}  // namespace

namespace entries {

core::Result<core::Bytes> encodeBool(std::string_view, const std::string& text, const std::string& shown) {
  auto on = parseBool(text);
  if (!on.ok()) return core::Errorf("写入类型转换失败:{}到{}", shown, "BOOL");
  return core::Bytes{static_cast<uint8_t>(*on ? 1 : 0)};
}
core::Result<core::Bytes> encodeI8(std::string_view name, const std::string& text, const std::string& shown) {
  return signedOf<uint8_t>(name, text, shown);
}
core::Result<core::Bytes> encodeI16(std::string_view name, const std::string& text, const std::string& shown) {
  return signedOf<uint16_t>(name, text, shown);
}
core::Result<core::Bytes> encodeI32(std::string_view name, const std::string& text, const std::string& shown) {
  return signedOf<uint32_t>(name, text, shown);
}
core::Result<core::Bytes> encodeI64(std::string_view name, const std::string& text, const std::string& shown) {
  return signedOf<uint64_t>(name, text, shown);
}
core::Result<core::Bytes> encodeU8(std::string_view, const std::string& text, const std::string& shown) {
  auto v = parseUint(text, 8);
  if (!v.ok()) return core::Errorf("写入类型转换失败:{}到({}或者{})", shown, "USINT", "BYTE");
  return core::Bytes{static_cast<uint8_t>(*v)};
}
core::Result<core::Bytes> encodeU16(std::string_view, const std::string& text, const std::string& shown) {
  auto v = parseUint(text, 16);
  // Unlike the other encoders, this one appends the parser's own error, which tells a syntax
  // failure from a range failure.
  if (!v.ok()) return core::Errorf("写入类型转换失败:{}到{}:{}", shown, "UINT", v.error());
  return bigEndian(static_cast<uint16_t>(*v));
}
core::Result<core::Bytes> encodeU32(std::string_view, const std::string& text, const std::string& shown) {
  auto v = parseUint(text, 32);
  if (!v.ok()) return core::Errorf("写入类型转换失败:{}到{}", shown, "UDINT");
  return bigEndian(static_cast<uint32_t>(*v));
}
core::Result<core::Bytes> encodeU64(std::string_view, const std::string& text, const std::string& shown) {
  auto v = parseUint(text, 64);
  if (!v.ok()) return core::Errorf("写入类型转换失败:{}到({}或者{})", shown, "ULINT", "LWORD");
  return bigEndian(*v);
}
core::Result<core::Bytes> encodeReal(std::string_view, const std::string& text, const std::string& shown) {
  auto v = parseFloat32(text);
  if (!v.ok()) return core::Errorf("写入类型转换失败:{}到{}", shown, "REAL");
  // The float's bit pattern is sent, not its numeric value: 1.0 is 0x3F800000 and goes out as 3F
  // 80 00 00.
  return bigEndian(std::bit_cast<uint32_t>(*v));
}
core::Result<core::Bytes> encodeText(std::string_view, const std::string& text, const std::string&) {
  // The text's bytes go out as they are, with no length header, terminator or padding; an empty
  // text gives no bytes.
  return core::Bytes(text.begin(), text.end());
}
core::Result<core::Bytes> encodeUnknown(std::string_view name, const std::string&, const std::string&) {
  return core::Errorf("writeTypeConvertFromString无相应类型:{}", name);
}

}  // namespace entries

core::Result<std::string> ValueText(const core::Value& value) {
  switch (value.kind()) {
    case core::Kind::Float64: return plainFloat(value.get<double>());
    case core::Kind::Float32: return plainFloat(value.get<float>());
    case core::Kind::Int8:
    case core::Kind::Int16:
    case core::Kind::Int32:
    case core::Kind::Int64:
    case core::Kind::Uint8:
    case core::Kind::Uint16:
    case core::Kind::Uint32:
    case core::Kind::Uint64: return core::FormatV(value);
    case core::Kind::Bool: return std::string(value.get<bool>() ? "true" : "false");
    case core::Kind::String: return value.get<std::string>();
    default: return core::Errorf("写入命令,值转换,无相应的数据类型:{}", core::TypeName(value));
  }
}

core::Result<core::Bytes> EncodeValue(DataType type, std::string_view typeName, const core::Value& value) {
  auto text = ValueText(value);
  if (!text.ok()) return text.error();
  const DataTypeInfo& info = Info(type);
  // Only Unknown has an empty table name, so the configured name is used just there. The third
  // argument is the value as formatted for messages, which may differ from the text that is
  // parsed.
  return info.encode(info.name.empty() ? typeName : info.name, *text, core::FormatV(value));
}

}  // namespace codec
