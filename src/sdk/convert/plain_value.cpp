#include "sdk/convert/plain_value.h"

#include <charconv>
#include <cmath>

namespace convert {

using core::Kind;

bool IsPlain(const entity::Tag& tag) { return !tag.TagValue && !tag.Fixed && !tag.Mod && !tag.Range; }

std::optional<Decimal> DecimalOf(const core::Value& v) {
  switch (v.kind()) {
    case Kind::Int8: return Decimal(v.get<int8_t>());
    case Kind::Int16: return Decimal(v.get<int16_t>());
    case Kind::Int32: return Decimal(v.get<int32_t>());
    case Kind::Int64: return Decimal(v.get<int64_t>());
    case Kind::Uint8: return Decimal(v.get<uint8_t>());
    case Kind::Uint16: return Decimal(v.get<uint16_t>());
    case Kind::Uint32: return Decimal(v.get<uint32_t>());
    case Kind::Uint64: return Decimal(v.get<uint64_t>());
    case Kind::Float32: return Decimal::FromFloat32(v.get<float>());
    case Kind::Float64: return Decimal::FromFloat64(v.get<double>());
    default: return std::nullopt;
  }
}

namespace {

// The shortest digits of a float32 read as a double. Both the digits and the
// reading are correctly rounded, which is what the decimal path does in two
// steps; a float32's digits never leave the range of normal doubles.
double float32Digits(float f) {
  // Integral values up to 2^24 are their own digits (and -0 is 0, as the
  // integral decimal has no sign).
  if (std::fabs(f) <= 16777216.0f && f == std::trunc(f)) return double(int64_t(f));
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return d;
}

}  // namespace

std::optional<double> PlainFloat64(const core::Value& v) {
  switch (v.kind()) {
    // Integer to double conversion rounds to nearest, ties to even, as the
    // decimal's correctly rounded conversion does.
    case Kind::Int8: return double(v.get<int8_t>());
    case Kind::Int16: return double(v.get<int16_t>());
    case Kind::Int32: return double(v.get<int32_t>());
    case Kind::Int64: return double(v.get<int64_t>());
    case Kind::Uint8: return double(v.get<uint8_t>());
    case Kind::Uint16: return double(v.get<uint16_t>());
    case Kind::Uint32: return double(v.get<uint32_t>());
    case Kind::Uint64: return double(v.get<uint64_t>());
    case Kind::Float32: {
      float f = v.get<float>();
      if (!std::isfinite(f)) return std::nullopt;
      return float32Digits(f);
    }
    case Kind::Float64: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return std::nullopt;
      // Shortest digits read back to the same double; only the sign of zero
      // is lost on the way.
      return d == 0 ? 0.0 : d;
    }
    default: return std::nullopt;
  }
}

}  // namespace convert
