/*
 * Decimal arithmetic here runs on two tracks: 64-bit coefficients are combined in 128-bit
 * integers, and whatever does not fit that goes through GMP. Both tracks end in fromWide or
 * setBig, which choose the stored form, so big_ is set only for coefficients outside int64. Sums
 * and comparisons first bring both operands to the smaller exponent. Div and Round work on
 * magnitudes and restore the sign last, which makes halves round away from zero, then trim the
 * result.
 */
#include "sdk/convert/decimal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace convert {
namespace {

using i128 = __int128;
using u128 = unsigned __int128;

constexpr int64_t kPow10[19] = {
    1LL,
    10LL,
    100LL,
    1000LL,
    10000LL,
    100000LL,
    1000000LL,
    10000000LL,
    100000000LL,
    1000000000LL,
    10000000000LL,
    100000000000LL,
    1000000000000LL,
    10000000000000LL,
    100000000000000LL,
    1000000000000000LL,
    10000000000000000LL,
    100000000000000000LL,
    1000000000000000000LL,
};
// Largest power of ten by which any int64 coefficient can be scaled inside
// 128 bits: |c| < 2^63 and 10^18 < 2^60.
constexpr int64_t kMaxFastScale = 18;

// Exponents beyond this are refused when parsing text, so that exponent
// arithmetic can never overflow.
constexpr int64_t kMaxParsedExponent = 100000;

// n must not be negative, since the cast would turn it into an enormous power; callers pass
// exponent differences already known to be positive or zero.
mpz_class pow10(int64_t n) {
  mpz_class p;
  mpz_ui_pow_ui(p.get_mpz_t(), 10, static_cast<unsigned long>(n));
  return p;
}

// The value enters in two 64-bit halves, high half first, because it is wider than the unsigned
// long used to build the mpz_class.
mpz_class fromU128(u128 m) {
  mpz_class r(static_cast<unsigned long>(static_cast<uint64_t>(m >> 64)));
  r <<= 64;
  r += static_cast<unsigned long>(static_cast<uint64_t>(m));
  return r;
}

// Negating in unsigned arithmetic keeps the most negative value defined, where -v would overflow.
u128 magnitude(i128 v) { return v < 0 ? u128(0) - u128(v) : u128(v); }

// 2r >= d without overflowing.
bool roundsUp(u128 r, u128 d) { return r >= d - r; }

}  // namespace

Decimal Decimal::fromWide(i128 v, int64_t exponent) {
  Decimal d;
  d.exp_ = exponent;
  if (v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max()) {
    d.small_ = static_cast<int64_t>(v);
  } else {
    mpz_class m = fromU128(magnitude(v));
    d.big_ = v < 0 ? mpz_class(-m) : m;
  }
  return d;
}

void Decimal::setUnsigned(uint64_t v) {
  if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    small_ = static_cast<int64_t>(v);
  } else {
    big_ = mpz_class(static_cast<unsigned long>(v));
  }
}

// Leaves exp_ alone, so callers set the exponent themselves.
void Decimal::setBig(mpz_class v) {
  if (v.fits_slong_p()) {
    small_ = v.get_si();
    big_.reset();
  } else {
    small_ = 0;
    big_ = std::move(v);
  }
}

// Stops at exponent zero, so only fractional zeros go: 2500 × 10^-3 becomes 25 × 10^-1, while 300
// stays 300. The value itself does not change, and zero is normalised to exponent 0.
Decimal& Decimal::trim() {
  if (IsZero()) {
    exp_ = 0;
    return *this;
  }
  if (big_) {
    mpz_class c = *big_;
    while (exp_ < 0 && mpz_divisible_ui_p(c.get_mpz_t(), 10)) {
      c /= 10;
      ++exp_;
    }
    setBig(std::move(c));
  }
  while (!big_ && exp_ < 0 && small_ % 10 == 0) {
    small_ /= 10;
    ++exp_;
  }
  return *this;
}

mpz_class Decimal::coefficient() const { return big_ ? *big_ : mpz_class(static_cast<long>(small_)); }

std::string Decimal::digits() const {
  if (big_) return mpz_class(abs(*big_)).get_str();
  char buf[24];
  auto m = static_cast<uint64_t>(magnitude(small_));
  auto res = std::to_chars(buf, buf + sizeof buf, m);
  return std::string(buf, res.ptr);
}

int Decimal::Sign() const {
  if (big_) return sgn(*big_);
  return (small_ > 0) - (small_ < 0);
}

namespace {

// Integral values up to `exact` (2^53, 2^24) are their own shortest digits;
// the others read back the shortest scientific text of their width.
template <typename F>
std::optional<Decimal> shortestDecimal(F v, F exact) {
  if (!std::isfinite(v)) return std::nullopt;
  // Casting to an integer also turns -0.0 into plain 0. Past the limit, an integral float may have
  // shorter digits than its exact integer value, so it takes the text route.
  if (std::fabs(v) <= exact && v == std::trunc(v)) return Decimal(static_cast<int64_t>(v));
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  auto d = Decimal::Parse(std::string_view(buf, res.ptr - buf));
  return d ? std::optional<Decimal>(std::move(d).value()) : std::nullopt;
}

}  // namespace

std::optional<Decimal> Decimal::FromFloat64(double v) { return shortestDecimal(v, 9007199254740992.0); }
std::optional<Decimal> Decimal::FromFloat32(float v) { return shortestDecimal(v, 16777216.0f); }

// Collects digits and counts those after the point, then folds that count into the exponent:
// "-12.50e1" gives coefficient -1250 and exponent 1 - 2 = -1, which is -125. "5." and ".5" are
// accepted, but a lone point, surrounding spaces or an exponent mark without digits fail.
core::Result<Decimal> Decimal::Parse(std::string_view s) {
  auto invalid = [&] { return core::Errorf("can't convert {} to decimal", s); };
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  size_t mantStart = i;
  int64_t fracDigits = 0;
  size_t nDigits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      ++nDigits;
      if (point) ++fracDigits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  size_t mantEnd = i;
  if (nDigits == 0) return invalid();
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    size_t start = i;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      exp = exp * 10 + (s[i] - '0');
      // Checked after each digit, so exp cannot overflow however long the exponent text is.
      if (exp > kMaxParsedExponent) return core::Errorf("can't convert {} to decimal: exponent out of range", s);
    }
    if (i == start) return invalid();
    if (eneg) exp = -exp;
  }
  if (i != s.size()) return invalid();

  Decimal d;
  d.exp_ = exp - fracDigits;
  // Eighteen digits stay below 10^18 and fit int64. Leading zeros count too, so a longer text may
  // still hold a small number; setBig then stores it in the 64-bit form.
  if (nDigits <= 18) {
    int64_t c = 0;
    for (size_t k = mantStart; k < mantEnd; ++k) {
      if (s[k] != '.') c = c * 10 + (s[k] - '0');
    }
    d.small_ = neg ? -c : c;
    return d;
  }
  std::string text;
  text.reserve(nDigits);
  for (size_t k = mantStart; k < mantEnd; ++k) {
    if (s[k] != '.') text.push_back(s[k]);
  }
  mpz_class c(text, 10);
  if (neg) c = -c;
  d.setBig(std::move(c));
  return d;
}

Decimal Decimal::add(const Decimal& a, const Decimal& b, bool subtract) {
  // Returning the other operand early avoids scaling it to the exponent of a zero, which could be
  // far away.
  if (b.IsZero()) return a;
  if (a.IsZero()) return subtract ? -b : b;
  // For 1.5 + 0.25 the common exponent is -2, so 15 is scaled to 150 and the sum is 175 × 10^-2.
  // Each scaled operand stays below 2^123, leaving room for the addition.
  int64_t e = std::min(a.exp_, b.exp_);
  int64_t da = a.exp_ - e;
  int64_t db = b.exp_ - e;
  if (!a.big_ && !b.big_ && da <= kMaxFastScale && db <= kMaxFastScale) {
    i128 x = i128(a.small_) * kPow10[da];
    i128 y = i128(b.small_) * kPow10[db];
    return fromWide(subtract ? x - y : x + y, e);
  }
  mpz_class x = a.coefficient();
  mpz_class y = b.coefficient();
  if (da > 0) x *= pow10(da);
  if (db > 0) y *= pow10(db);
  Decimal r;
  r.exp_ = e;
  r.setBig(subtract ? mpz_class(x - y) : mpz_class(x + y));
  return r;
}

Decimal Decimal::operator+(const Decimal& o) const { return add(*this, o, false); }
Decimal Decimal::operator-(const Decimal& o) const { return add(*this, o, true); }

Decimal Decimal::operator-() const {
  if (big_) {
    Decimal r;
    r.exp_ = exp_;
    r.setBig(-*big_);
    return r;
  }
  // Widening first matters for the smallest int64, whose negation is 2^63 and has to become a big
  // coefficient.
  return fromWide(-i128(small_), exp_);
}

Decimal Decimal::operator*(const Decimal& o) const {
  // The product of two int64 values is at most 2^126 in magnitude, so it fits without a check.
  if (!big_ && !o.big_) return fromWide(i128(small_) * o.small_, exp_ + o.exp_);
  Decimal r;
  r.exp_ = exp_ + o.exp_;
  r.setBig(coefficient() * o.coefficient());
  return r;
}

core::Result<Decimal> Decimal::Div(const Decimal& o) const {
  if (o.IsZero()) return core::New("decimal division by zero");
  if (IsZero()) return Decimal();
  // quotient × 10^16 = coef × 10^k / o.coef
  int64_t k = exp_ - o.exp_ + kDivisionPrecision;
  // Both operands are nonzero by now, so differing signs mean a negative quotient.
  bool neg = Sign() != o.Sign();
  if (!big_ && !o.big_ && k >= -kMaxFastScale && k <= kMaxFastScale) {
    u128 n = magnitude(small_);
    u128 d = magnitude(o.small_);
    if (k >= 0)
      n *= u128(kPow10[k]);
    else
      d *= u128(kPow10[-k]);
    // For 2 / 3, k is 16 and n is 2 × 10^16; q ends in 6 with remainder 2, so it rounds up to
    // 0.6666666666666667. A negative k scales the divisor instead, keeping both sides integers.
    u128 q = n / d;
    if (roundsUp(n % d, d)) ++q;  // < 2^127: n < 2^63 × 10^18
    return fromWide(neg ? -i128(q) : i128(q), -kDivisionPrecision).trim();
  }
  mpz_class n = abs(coefficient());
  mpz_class d = abs(o.coefficient());
  if (k >= 0)
    n *= pow10(k);
  else
    d *= pow10(-k);
  mpz_class q, r;
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), n.get_mpz_t(), d.get_mpz_t());
  if (cmp(mpz_class(r * 2), d) >= 0) q += 1;
  Decimal out;
  out.exp_ = -kDivisionPrecision;
  out.setBig(neg ? mpz_class(-q) : q);
  return out.trim();
}

// 12.345 to 2 places drops one digit: 12345 / 10 leaves 1234 and remainder 5, giving 12.35. With
// places -2, 1250 becomes 13 × 10^2. A value that already has few enough places is returned
// unpadded.
Decimal Decimal::Round(int32_t places) const {
  int64_t target = -int64_t(places);
  if (exp_ >= target) return *this;
  int64_t drop = target - exp_;  // digits removed, > 0
  if (!big_) {
    u128 m = magnitude(small_);
    u128 q = 0;
    if (drop <= kMaxFastScale) {
      u128 p = u128(kPow10[drop]);
      q = m / p;
      if (roundsUp(m % p, p)) ++q;
    } else if (drop == kMaxFastScale + 1) {
      // m < 2^63 < 10^19: only the rounding digit can survive.
      if (roundsUp(m, u128(kPow10[18]) * 10)) q = 1;
    }  // drop >= 20: 2m < 10^20 <= 10^drop, so the result is zero
    return fromWide(small_ < 0 ? -i128(q) : i128(q), target).trim();
  }
  // Dropping more digits than there are leaves zero (2|c| < 10^drop); this
  // also keeps an absurd place count from building a huge power of ten.
  if (drop > int64_t(digits().size())) return Decimal();
  mpz_class p = pow10(drop);
  mpz_class m = abs(*big_);
  mpz_class q, r;
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), m.get_mpz_t(), p.get_mpz_t());
  if (cmp(mpz_class(r * 2), p) >= 0) q += 1;
  Decimal out;
  out.exp_ = target;
  out.setBig(sgn(*big_) < 0 ? mpz_class(-q) : q);
  return out.trim();
}

int Decimal::Cmp(const Decimal& o) const {
  int sa = Sign();
  int sb = o.Sign();
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  int64_t e = std::min(exp_, o.exp_);
  int64_t da = exp_ - e;
  int64_t db = o.exp_ - e;
  if (!big_ && !o.big_ && da <= kMaxFastScale && db <= kMaxFastScale) {
    i128 x = i128(small_) * kPow10[da];
    i128 y = i128(o.small_) * kPow10[db];
    return (x > y) - (x < y);
  }
  // Different magnitudes decide without scaling to a common exponent.
  auto adjusted = [](const Decimal& d) { return int64_t(d.digits().size()) + d.exp_; };
  int64_t aa = adjusted(*this);
  int64_t ab = adjusted(o);
  // This settles 10^100000 against 2 × 10^5 (100001 versus 6) without building the huge power. For
  // negatives the larger magnitude is the smaller number. On a tie, the exponents differ only by
  // the difference in digit counts, which bounds the scaling below.
  if (aa != ab) return (aa > ab) == (sa > 0) ? 1 : -1;
  mpz_class x = coefficient();
  mpz_class y = o.coefficient();
  if (da > 0) x *= pow10(da);
  if (db > 0) y *= pow10(db);
  int c = cmp(x, y);
  return (c > 0) - (c < 0);
}

double Decimal::Float64() const {
  // Exact operands and one rounding step give the correctly rounded result.
  static constexpr double kExact[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr int64_t kExactInt = int64_t(1) << 53;
  if (!big_ && small_ >= -kExactInt && small_ <= kExactInt) {
    if (exp_ >= 0 && exp_ <= 22) return double(small_) * kExact[exp_];
    // Dividing by an exact power is a single rounding; multiplying by 0.1 would bring in an
    // already rounded factor.
    if (exp_ < 0 && exp_ >= -22) return double(small_) / kExact[-exp_];
  }
  std::string d = digits();
  std::string text = (Sign() < 0 ? "-" : "") + d + "e" + std::to_string(exp_);
  double v = 0;
  // from_chars leaves v untouched when the result is out of range, so that case needs its own
  // value below.
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // Leading digit position decides between overflow and underflow.
    bool overflow = int64_t(d.size()) + exp_ > 0;
    v = overflow ? std::numeric_limits<double>::infinity() : 0.0;
    if (Sign() < 0) v = -v;
  }
  return v;
}

std::string Decimal::String() const {
  std::string d = digits();
  std::string out = Sign() < 0 ? "-" : "";
  if (d == "0") return "0";
  if (exp_ >= 0) {
    out += d;
    out.append(size_t(exp_), '0');
    return out;
  }
  auto frac = size_t(-exp_);
  // Pads so that one digit remains before the point: 5 × 10^-3 becomes "0005", then "0.005".
  if (d.size() <= frac) d.insert(0, frac - d.size() + 1, '0');
  d.insert(d.size() - frac, 1, '.');
  while (d.back() == '0') d.pop_back();
  // The point stops the zero stripping, so "10.00" shrinks to "10." and then "10", not "1".
  if (d.back() == '.') d.pop_back();
  return out + d;
}

}  // namespace convert
