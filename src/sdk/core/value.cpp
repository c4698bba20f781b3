/*
 * Kind queries, type names and equality for the dynamic value, all driven by which alternative the
 * variant holds. References get separate treatment: naming and comparison follow them to the
 * target, while is_integer looks only at the value itself, so a reference to an integer gives
 * false until dereferenced.
 */
#include "sdk/core/value.h"

namespace core {

bool Value::is_integer() const {
  switch (kind()) {
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64: return true;
    default: return false;
  }
}

// Follows one level only; a null reference returns itself.
const Value& Value::deref() const {
  if (auto* r = std::get_if<Ref>(&v_); r && *r) return **r;
  return *this;
}

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "<nil>";
    case Kind::Bool: return "bool";
    case Kind::Int8: return "int8";
    case Kind::Int16: return "int16";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Uint8: return "uint8";
    case Kind::Uint16: return "uint16";
    case Kind::Uint32: return "uint32";
    case Kind::Uint64: return "uint64";
    case Kind::Float32: return "float32";
    case Kind::Float64: return "float64";
    case Kind::String: return "string";
    case Kind::Bytes: return "[]uint8";
    case Kind::Map: return "map[string]interface {}";
    case Kind::List: return "[]interface {}";
    case Kind::Ref: return "*interface {}";
  }
  return "?";
}

std::string Value::type_name() const {
  if (auto* r = std::get_if<Ref>(&v_)) {
    // A reference to an Int32 yields "*int32"; a null one has no target to name and falls back to
    // KindName.
    if (*r) return "*" + (*r)->type_name();
  }
  return KindName(kind());
}

bool operator==(const Value& a, const Value& b) {
  // No numeric conversion: Int32 5 and Int64 5 are unequal.
  if (a.kind() != b.kind()) return false;
  if (a.kind() == Kind::Ref) {
    const auto& ra = a.get<Ref>();
    const auto& rb = b.get<Ref>();
    // A null reference equals only another null one.
    if (!ra || !rb) return ra == rb;
    return *ra == *rb;
  }
  return a.v_ == b.v_;
}

}  // namespace core
