#pragma once
// Text forms of the log and error placeholders: %v of a dynamic value, "% x"
// of bytes, %T, %+v of records ({Name:value Other:value}) and the duration
// form used in messages (1m30s, 250ms).
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sdk/core/error.h"
#include "sdk/core/value.h"

namespace core {

// Default text form of a value: <nil>, true, 42, 1.5, 1e+06, text as is,
// bytes and lists as [a b c], maps as map[k:v k2:v2] with sorted keys. A
// reference renders the value it points to.
std::string FormatV(const Value& v);
void AppendV(std::string& out, const Value& v);
// Shortest round-trip digits of the value's own width, in plain form unless the
// decimal exponent is below -4 or at least 6 (then 1e+06, 1.5e-05), as the
// %v verb prints floats.
std::string FormatFloatV(double v);
std::string FormatFloat32V(float v);

// %f: six decimals, and "NaN", "+Inf", "-Inf" for the non-finite values.
std::string FormatF(double v);

// "03 00 00 16": lowercase hexadecimal pairs separated by blanks.
std::string HexSpaced(std::span<const uint8_t> bytes);
std::string HexSpaced(std::string_view bytes);
// "0300abff": lowercase hexadecimal pairs, no separator.
std::string Hex(std::span<const uint8_t> bytes);

// The %T name of a value ("int16", "float64", "[]uint8", "<nil>").
std::string TypeName(const Value& v);

// Duration text: "0s", "250ms", "1.5s", "1m30s", "1h0m0s", "1.5µs", "-2s".
std::string FormatGoDuration(std::chrono::nanoseconds d);

// Builder of a %+v record rendering:
//   PlusV().Field("Name", x).Field("Other", y).str() -> "{Name:x Other:y}".
// Values render in their %v form; nested PlusV records and lists of them
// render recursively. A record type can take part by offering
// `core::PlusV PlusVOf(const T&)` found by argument-dependent lookup.
class PlusV {
 public:
  template <typename T>
  PlusV& Field(std::string_view name, const T& value) {
    begin(name);
    Render(body_, value);
    return *this;
  }
  std::string str() const { return "{" + body_ + "}"; }

  // The %v pieces the builder is made of; usable for other renderings too.
  static void Render(std::string& out, const PlusV& v) { out += v.str(); }
  static void Render(std::string& out, const Value& v) { AppendV(out, v); }
  static void Render(std::string& out, std::string_view s) { out.append(s); }
  static void Render(std::string& out, const std::string& s) { out.append(s); }
  static void Render(std::string& out, const char* s) { out.append(s ? s : "<nil>"); }
  static void Render(std::string& out, const Error& e) { out.append(e ? e.Message() : std::string("<nil>")); }
  static void Render(std::string& out, std::chrono::nanoseconds d) { out += FormatGoDuration(d); }
  template <typename T>
  static void Render(std::string& out, const std::vector<T>& list) {
    out.push_back('[');
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out.push_back(' ');
      Render(out, list[i]);
    }
    out.push_back(']');
  }
  template <typename T>
  static auto Render(std::string& out, const T& v) -> decltype(PlusVOf(v), void()) {
    Render(out, PlusVOf(v));
  }
  template <typename T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>
  static void Render(std::string& out, T v) {
    if constexpr (std::is_same_v<T, bool>) {
      out.append(v ? "true" : "false");
    } else if constexpr (std::is_same_v<T, char>) {
      AppendV(out, Value(static_cast<int32_t>(v)));  // a Go rune prints as its number
    } else if constexpr (std::is_integral_v<T> && sizeof(T) == 8) {
      AppendV(out, Value(static_cast<std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>(v)));
    } else {
      AppendV(out, Value(v));
    }
  }

 private:
  void begin(std::string_view name) {
    if (!body_.empty()) body_.push_back(' ');
    body_.append(name);
    body_.push_back(':');
  }
  std::string body_;
};

// %v of anything PlusV can render: FormatAnyV(std::vector<std::string>{"a",
// "b"}) -> "[a b]", FormatAnyV(record) -> "{Name:x}" for records with PlusVOf.
template <typename T>
std::string FormatAnyV(const T& v) {
  std::string out;
  PlusV::Render(out, v);
  return out;
}

}  // namespace core

template <>
struct fmt::formatter<core::Value> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const core::Value& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(core::FormatV(v), ctx);
  }
};

template <>
struct fmt::formatter<core::PlusV> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const core::PlusV& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.str(), ctx);
  }
};
