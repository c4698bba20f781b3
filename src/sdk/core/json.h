#pragma once
// The platform JSON writer: map keys sorted, record members in the order the
// caller writes them, floats in shortest round-trip form (50.0 -> 50, exponent
// form below 1e-6 and from 1e21 as 1e-7 / 1e+21), "<" ">" "&" as \u003c \u003e
// \u0026, control characters as \n \r \t or \u00XX, U+2028/U+2029 escaped,
// every invalid UTF-8 byte as \ufffd. Plus reading helpers on nlohmann::json.
// The full header: Result<nlohmann::json> needs the complete type.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/core/result.h"
#include "sdk/core/value.h"

namespace core::json {

class Writer {
 public:
  Writer() = default;
  // Writes into `buffer`, emptied first; its capacity is kept, so a buffer
  // handed back and forth through Take never has to grow twice.
  explicit Writer(std::string buffer) : out_(std::move(buffer)) { out_.clear(); }

  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Float64(double v);  // NaN/Inf cannot be written: they produce null
  void Float32(float v);   // shortest form of the 32-bit value
  void String(std::string_view s);
  void BeginObject();
  void Key(std::string_view k);
  void EndObject();
  void BeginArray();
  void EndArray();
  void Raw(std::string_view encoded);  // already-encoded JSON
  // Writes a dynamic value by its kind (bytes as Base64 text, a map with sorted
  // keys, a reference followed). Fails on NaN or infinite floats and on values
  // nested deeper than 10000 levels (which is how a reference cycle shows).
  Error Value(const core::Value& v);

  void Reserve(size_t n) { out_.reserve(n); }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void separate();
  Error scalar(const core::Value& v);
  std::string out_;
  // One bit per open container: whether it already holds a member.
  std::string stack_;
  bool after_key_ = false;
};

Result<std::string> Marshal(const core::Value& v);

void AppendString(std::string& out, std::string_view s);
// What AppendString writes between the quotes. Texts escaped piece by piece
// come out as if escaped whole as long as no UTF-8 sequence spans two pieces.
void AppendStringBody(std::string& out, std::string_view s);
void AppendFloat64(std::string& out, double v);
void AppendFloat32(std::string& out, float v);
// The same shortest digits in plain positional form at every magnitude
// (1e21 -> 1000000000000000000000, 1e-7 -> 0.0000001); finite values only.
void AppendPlainFloat64(std::string& out, double v);
void AppendPlainFloat32(std::string& out, float v);
std::string Base64(const Bytes& b);

// Decoded JSON as a dynamic value: numbers become 64-bit floats, objects maps,
// arrays lists.
core::Value FromJson(const nlohmann::json& j);
// Fails with "json: exceeded max depth" on documents nested deeper than 512
// levels.
Result<nlohmann::json> Parse(std::string_view text);
// Member lookup without regard to case (exact match preferred); nullptr when
// absent or when `obj` is not an object.
const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view key);

}  // namespace core::json
