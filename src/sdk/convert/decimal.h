#pragma once
// Exact decimal numbers: an integer coefficient times a power of ten. Values
// whose coefficient fits in 64 bits stay in a plain integer (no GMP
// allocation); larger ones move to an mpz_class and come back when they fit.
#include <gmpxx.h>

#include <compare>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "sdk/core/result.h"

namespace convert {

class Decimal {
 public:
  // Places kept by Div, rounded half away from zero.
  static constexpr int32_t kDivisionPrecision = 16;

  Decimal() = default;  // zero
  template <std::integral T>
  requires(!std::is_same_v<T, bool>) explicit Decimal(T v) {
    if constexpr (std::is_signed_v<T> || sizeof(T) < sizeof(int64_t)) {
      small_ = static_cast<int64_t>(v);
    } else {
      setUnsigned(static_cast<uint64_t>(v));
    }
  }
  // coefficient × 10^exponent
  Decimal(int64_t coefficient, int64_t exponent) : small_(coefficient), exp_(exponent) {}

  // The decimal with the fewest significant digits that reads back to the
  // same float of that width; nullopt for NaN and infinities.
  static std::optional<Decimal> FromFloat64(double v);
  static std::optional<Decimal> FromFloat32(float v);
  // Plain or exponent notation: [+-]digits[.digits][(e|E)[+-]digits].
  static core::Result<Decimal> Parse(std::string_view text);

  Decimal operator+(const Decimal& o) const;
  Decimal operator-(const Decimal& o) const;
  Decimal operator*(const Decimal& o) const;
  Decimal operator-() const;
  // Quotient rounded to kDivisionPrecision places; fails on a zero divisor.
  core::Result<Decimal> Div(const Decimal& o) const;
  // Rounded to `places` decimals (negative: tens, hundreds ...), half away
  // from zero.
  Decimal Round(int32_t places) const;

  int Cmp(const Decimal& o) const;
  friend bool operator==(const Decimal& a, const Decimal& b) { return a.Cmp(b) == 0; }
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) { return a.Cmp(b) <=> 0; }

  int Sign() const;
  bool IsZero() const { return Sign() == 0; }
  // The nearest 64-bit float (correctly rounded).
  double Float64() const;
  // Plain positional text without trailing fractional zeros ("-12.5", "300").
  std::string String() const;

  int64_t Exponent() const { return exp_; }
  // Whether the coefficient needed arbitrary precision.
  bool IsBig() const { return big_.has_value(); }

 private:
  static Decimal add(const Decimal& a, const Decimal& b, bool subtract);
  static Decimal fromWide(__int128 v, int64_t exponent);
  void setUnsigned(uint64_t v);
  void setBig(mpz_class v);  // demotes to the 64-bit form when it fits
  // Drops trailing zeros of the fraction, so rounded results stay small.
  Decimal& trim();
  mpz_class coefficient() const;
  // Decimal digits of |coefficient|.
  std::string digits() const;

  int64_t small_ = 0;
  std::optional<mpz_class> big_;  // set only when the coefficient leaves int64
  int64_t exp_ = 0;
};

}  // namespace convert
