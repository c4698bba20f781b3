#pragma once
// Coercion of a dynamic value into text, 64-bit float, 64-bit integer or a
// 0/1 flag. Pure functions, safe from any thread.
#include <cstdint>
#include <string>

#include "sdk/core/result.h"
#include "sdk/core/value.h"

namespace numberx {

// Names a target kind; any text may be held, only four are known.
class FieldType {
 public:
  FieldType() = default;
  FieldType(std::string v) : v_(std::move(v)) {}  // NOLINT: a text type
  FieldType(const char* v) : v_(v) {}             // NOLINT

  const std::string& value() const { return v_; }
  // The value itself when known, else "UNKNOWN".
  std::string String() const;

  friend bool operator==(const FieldType& a, const FieldType& b) { return a.v_ == b.v_; }

 private:
  std::string v_;
};

inline const FieldType kString{"string"};
inline const FieldType kBoolean{"boolean"};
inline const FieldType kInteger{"integer"};
inline const FieldType kFloat{"float"};

// Converts `v` (a reference followed one level) to `valueType`; any other
// type normalises by the value's own kind: text unchanged, numbers and
// booleans as a 64-bit float.
core::Result<core::Value> GetValueByType(const FieldType& valueType, const core::Value& v);

core::Result<std::string> GetString(const core::Value& v);
core::Result<double> GetFloat(const core::Value& v);
core::Result<int64_t> GetInt(const core::Value& v);
// 0 or 1.
core::Result<int64_t> GetBool(const core::Value& v);

// Plain positional text (never exponent form) of the shortest digits that
// read back to the same value at the float's own width.
std::string FormatFloat64(double v);
std::string FormatFloat32(float v);

}  // namespace numberx
