/*
 * Turns a dynamic value into one of four target forms, or normalises it by its own kind when the
 * target is unknown. GetValueByType follows a reference, picks a getter by the target type and
 * wraps the result back into a value. In the getters integerOf takes the integer kinds first, then
 * a switch handles strings, floats and booleans, and other kinds give an error. Text is read by
 * parseFloat or parseInt, whose message the getter embeds in its own; floats become text through
 * positional.
 */
#include "sdk/numberx/convert.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

#include "sdk/core/json.h"

namespace numberx {
namespace {

using core::Kind;

// The value of any integer kind widened without loss: signed in `s`, or the
// unsigned 64-bit value in `u`.
struct Integer {
  bool isUnsigned = false;
  int64_t s = 0;
  uint64_t u = 0;
};

// Only Uint64 needs `u`, since narrower unsigned kinds fit in int64_t. An empty result means the
// value is no integer and tells the getter to go on to its own switch.
std::optional<Integer> integerOf(const core::Value& v) {
  switch (v.kind()) {
    case Kind::Int8: return Integer{false, v.get<int8_t>(), 0};
    case Kind::Int16: return Integer{false, v.get<int16_t>(), 0};
    case Kind::Int32: return Integer{false, v.get<int32_t>(), 0};
    case Kind::Int64: return Integer{false, v.get<int64_t>(), 0};
    case Kind::Uint8: return Integer{false, v.get<uint8_t>(), 0};
    case Kind::Uint16: return Integer{false, v.get<uint16_t>(), 0};
    case Kind::Uint32: return Integer{false, v.get<uint32_t>(), 0};
    case Kind::Uint64: return Integer{true, 0, v.get<uint64_t>()};
    default: return std::nullopt;
  }
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }
std::string invalidSyntax(std::string_view s) { return "parsing " + quoted(s) + ": invalid syntax"; }
std::string outOfRange(std::string_view s) { return "parsing " + quoted(s) + ": value out of range"; }

// Folds ASCII letters of `a` only, so `b` must be given in lower case.
bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Decimal float text: optional sign, digits with an optional fraction and
// exponent, or the words inf, infinity (signed or not) and nan. The error is
// the parser's own text.
core::Result<double> parseFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  bool signed_ = !body.empty() && (body[0] == '+' || body[0] == '-');
  if (signed_) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equalsFold(body, "inf") || equalsFold(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // A signed nan is not accepted here and fails in the character check below, because 'n' is not
  // an allowed character.
  if (!signed_ && equalsFold(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // from_chars alone would also take "nan(...)" and a second sign.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) return core::New(invalidSyntax(s));
  for (char c : body) {
    bool ok = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    if (!ok) return core::New(invalidSyntax(s));
  }
  double v = 0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // Parsing has to reach the end of the text: "1.5e" stops before the 'e' and is refused. This
  // comes before the range test, so malformed text is reported as a syntax error first.
  if (body.empty() || res.ptr != body.data() + body.size()) return core::New(invalidSyntax(s));
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars refuses underflow too; only overflow is an error.
    std::string text(body);
    errno = 0;
    // from_chars leaves `v` unchanged when out of range, so strtod supplies the value from a
    // null-terminated copy. "1e-400" comes out as 0 and is accepted, "1e999" as infinity and is
    // refused.
    v = std::strtod(text.c_str(), nullptr);
    if (std::isinf(v)) return core::New(outOfRange(s));
  } else if (res.ec != std::errc()) {
    return core::New(invalidSyntax(s));
  }
  return neg ? -v : v;
}

core::Result<int64_t> parseInt(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return core::New(invalidSyntax(s));
  uint64_t mag = 0;
  bool overflow = false;
  for (char c : body) {
    if (c < '0' || c > '9') return core::New(invalidSyntax(s));
    // Below this limit mag * 10 + 9 still fits in 64 bits. After an overflow the loop keeps going,
    // so a bad character further on is still reported as invalid syntax rather than out of range.
    if (mag > (std::numeric_limits<uint64_t>::max() - 9) / 10)
      overflow = true;
    else
      mag = mag * 10 + uint64_t(c - '0');
  }
  constexpr uint64_t kMaxPos = uint64_t(std::numeric_limits<int64_t>::max());
  // The negative side reaches one further: "-9223372036854775808" is accepted, while the same
  // digits without the sign are out of range.
  if (overflow || mag > kMaxPos + (neg ? 1 : 0)) return core::New(outOfRange(s));
  // Subtracting in unsigned arithmetic avoids negating a signed value; a magnitude of 2^63 has no
  // positive int64_t form.
  return neg ? int64_t(0 - mag) : int64_t(mag);
}

// Large values keep their shortest digits padded with zeros.
template <typename F>
std::string positional(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  if constexpr (std::is_same_v<F, double>)
    core::json::AppendPlainFloat64(out, v);
  else
    core::json::AppendPlainFloat32(out, v);
  return out;
}

// Truncation toward zero; values beyond the int64 range saturate and NaN
// gives 0, rather than the undefined conversion.
int64_t truncate(double f) {
  if (std::isnan(f)) return 0;
  // The limit is 2^63 itself, as the largest int64_t has no exact double. -2^63 does have one, so
  // the lower test is strict and lets that value through to the cast.
  if (f >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (f < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

}  // namespace

std::string FieldType::String() const {
  if (v_ == kString.v_ || v_ == kBoolean.v_ || v_ == kInteger.v_ || v_ == kFloat.v_) return v_;
  return "UNKNOWN";
}

std::string FormatFloat64(double v) { return positional(v); }
std::string FormatFloat32(float v) { return positional(v); }

core::Result<std::string> GetString(const core::Value& v) {
  if (auto i = integerOf(v)) {
    return i->isUnsigned ? std::to_string(i->u) : std::to_string(i->s);
  }
  switch (v.kind()) {
    case Kind::String: return v.get<std::string>();
    case Kind::Bool: return std::string(v.get<bool>() ? "1" : "0");
    // Widened first: the digits are those of the 64-bit value.
    case Kind::Float32: return FormatFloat64(double(v.get<float>()));
    // Printed at 32-bit precision, which hides binary noise (0.1 + 0.2).
    // Finite values beyond the 32-bit range would print as infinity or zero:
    // they keep their 64-bit digits instead.
    case Kind::Float64: {
      double d = v.get<double>();
      auto f = float(d);
      // 1e300 turns infinite as a float and 1e-60 turns into 0, so both count as lost. A true
      // zero, infinity or NaN does not, and takes the 32-bit path.
      bool lost = std::isfinite(d) && (std::isinf(f) || (f == 0 && d != 0));
      return lost ? FormatFloat64(d) : FormatFloat32(f);
    }
    default: return core::New("不能转字符串,数据类型未知或错误");
  }
}

core::Result<double> GetFloat(const core::Value& v) {
  // Integers beyond 2^53 may be rounded to the nearest double: 9007199254740993 becomes
  // 9007199254740992.
  if (auto i = integerOf(v)) return i->isUnsigned ? double(i->u) : double(i->s);
  switch (v.kind()) {
    case Kind::String: {
      const auto& s = v.get<std::string>();
      auto f = parseFloat(s);
      if (!f) return core::Errorf("转换值 {} 到 {} 错误,{}", s, kFloat.value(), f.error().Message());
      return f;
    }
    case Kind::Float32: return double(v.get<float>());
    case Kind::Float64: return v.get<double>();
    case Kind::Bool: return v.get<bool>() ? 1.0 : 0.0;
    default: return core::New("不能转浮点数,数据类型未知或错误");
  }
}

core::Result<int64_t> GetInt(const core::Value& v) {
  // An unsigned 64-bit value keeps its bits (2^64-1 gives -1).
  if (auto i = integerOf(v)) return i->isUnsigned ? int64_t(i->u) : i->s;
  switch (v.kind()) {
    case Kind::String: {
      const auto& s = v.get<std::string>();
      // Text must be a whole decimal number: "1.5" and "1e3" are errors, although a float value of
      // 1.5 is truncated to 1.
      auto n = parseInt(s);
      if (!n) return core::Errorf("转换值 {} 到 {} 错误,{}", s, kInteger.value(), n.error().Message());
      return n;
    }
    case Kind::Float32: return truncate(double(v.get<float>()));
    case Kind::Float64: return truncate(v.get<double>());
    case Kind::Bool: return int64_t(v.get<bool>() ? 1 : 0);
    default: return core::New("不能转整型,数据类型未知或错误");
  }
}

core::Result<int64_t> GetBool(const core::Value& v) {
  if (auto i = integerOf(v)) return int64_t(i->isUnsigned ? i->u != 0 : i->s != 0);
  switch (v.kind()) {
    case Kind::String: {
      const auto& s = v.get<std::string>();
      // Only these exact lower-case words are recognised. Other text must read as a number, so "2"
      // gives 1, "0.0" gives 0 and "True" is an error.
      if (s == "true") return int64_t(1);
      if (s == "false") return int64_t(0);
      auto f = parseFloat(s);
      if (!f) return core::Errorf("转换值 {} 解析浮点到 {} 错误,{}", s, kBoolean.value(), f.error().Message());
      return int64_t(*f != 0);  // NaN differs from zero
    }
    case Kind::Float32: return int64_t(v.get<float>() != 0);
    case Kind::Float64: return int64_t(v.get<double>() != 0);
    case Kind::Bool: return int64_t(v.get<bool>() ? 1 : 0);
    default: return core::New("不能转布尔类型,数据类型未知或错误");
  }
}

core::Result<core::Value> GetValueByType(const FieldType& valueType, const core::Value& in) {
  const core::Value& v = in.deref();
  // Generic because the getters return different result types; an error passes through unchanged.
  auto wrap = [](auto r) -> core::Result<core::Value> {
    if (!r) return r.error();
    return core::Value(std::move(r).value());
  };
  if (valueType == kFloat) return wrap(GetFloat(v));
  if (valueType == kString) return wrap(GetString(v));
  // The flag is returned as a 64-bit integer 0 or 1, not as a boolean value.
  if (valueType == kBoolean) return wrap(GetBool(v));
  if (valueType == kInteger) return wrap(GetInt(v));
  // Reached when the type matches none of the four names exactly, so "Float" or an empty type ends
  // up here. An integer 7 then becomes 7.0 and true becomes 1.0.
  if (v.kind() == Kind::String) return v;
  if (v.is_integer() || v.is_float() || v.kind() == Kind::Bool) return wrap(GetFloat(v));
  return core::New(
      "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, float64, string, bool");
}

}  // namespace numberx
