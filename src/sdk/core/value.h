#pragma once
// The dynamic value that carries readings between the driver and the runtime.
// The kind is significant: an int16 stays an int16 (publication and number
// coercion branch on it), and a byte string is not a text.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace core {

class Value;

using Bytes = std::vector<uint8_t>;
using List = std::vector<Value>;
using Map = std::map<std::string, Value>;  // ordered: JSON writes keys sorted
using Ref = std::shared_ptr<Value>;        // a reference to another value

// GCC 12 takes scoped enumerators for declarations that shadow the aliases
// above, although they live in the enum's own scope.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
enum class Kind {
  Null,
  Bool,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Float32,
  Float64,
  String,
  Bytes,
  Map,
  List,
  Ref,
};
#pragma GCC diagnostic pop

class Value {
 public:
  // Alternative order matches Kind.
  using Variant = std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t,
                               uint64_t, float, double, std::string, Bytes, Map, List, Ref>;

  Value() = default;
  Value(std::nullptr_t) {}                      // NOLINT
  Value(bool v) : v_(v) {}                      // NOLINT
  Value(int8_t v) : v_(v) {}                    // NOLINT
  Value(int16_t v) : v_(v) {}                   // NOLINT
  Value(int32_t v) : v_(v) {}                   // NOLINT
  Value(int64_t v) : v_(v) {}                   // NOLINT
  Value(uint8_t v) : v_(v) {}                   // NOLINT
  Value(uint16_t v) : v_(v) {}                  // NOLINT
  Value(uint32_t v) : v_(v) {}                  // NOLINT
  Value(uint64_t v) : v_(v) {}                  // NOLINT
  Value(float v) : v_(v) {}                     // NOLINT
  Value(double v) : v_(v) {}                    // NOLINT
  Value(std::string v) : v_(std::move(v)) {}    // NOLINT
  Value(const char* v) : v_(std::string(v)) {}  // NOLINT
  Value(Bytes v) : v_(std::move(v)) {}          // NOLINT
  Value(Map v) : v_(std::move(v)) {}            // NOLINT
  Value(List v) : v_(std::move(v)) {}           // NOLINT
  Value(Ref v) : v_(std::move(v)) {}            // NOLINT
  // `long long` and `long` may be distinct from int64_t; keep them 64-bit.
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                                 sizeof(T) == 8 && !std::is_same_v<T, int64_t> && !std::is_same_v<T, uint64_t>,
                             int> = 0>
  Value(T v) : v_(std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>(v)) {}  // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_integer() const;  // any signed or unsigned integer kind
  bool is_float() const { return kind() == Kind::Float32 || kind() == Kind::Float64; }

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <typename T>
  const T& get() const {
    return std::get<T>(v_);
  }
  template <typename T>
  T& get() {
    return std::get<T>(v_);
  }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  const Variant& variant() const { return v_; }

  // The value a reference points to (one level), or *this.
  const Value& deref() const;

  // The type name used by "%T" renderings ("int16", "float64", "[]uint8" ...).
  std::string type_name() const;

  friend bool operator==(const Value& a, const Value& b);
  friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

 private:
  Variant v_;
};

const char* KindName(Kind k);

}  // namespace core
