/*
 * Decode checks one sequence at the front of the input and reports how far to advance; Valid and
 * Sanitize walk a string by that size. Both tell a bad byte from a literal U+FFFD by size 1, so
 * that pair must stay unique to errors.
 */
#include "sdk/core/utf8.h"

namespace core::utf8 {

Rune Decode(std::string_view s) {
  if (s.empty()) return {kInvalid, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  const Rune bad{kInvalid, 1};
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // accepted range of the second byte
  char32_t r;
  // C0 and C1 could only encode values below 0x80, so they fall through to bad, like stray
  // continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    r = c & 0x0F;
    if (c == 0xE0)
      lo = 0xA0;  // overlong
    else if (c == 0xED)
      hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    r = c & 0x07;
    if (c == 0xF0)
      lo = 0x90;  // overlong
    else if (c == 0xF4)
      hi = 0x8F;  // past U+10FFFF
  } else {
    return bad;
  }
  if (s.size() < need + 1) return bad;
  if (b(1) < lo || b(1) > hi) return bad;
  // Each continuation byte adds six bits: E2 82 AC gives 0x2, 0x82, then 0x20AC.
  r = r << 6 | (b(1) & 0x3F);
  for (size_t i = 2; i <= need; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return bad;
    r = r << 6 | (b(i) & 0x3F);
  }
  return {r, need + 1};
}

bool Valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = Decode(s.substr(i));
    if (r.rune == kInvalid && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    Rune r = Decode(s.substr(i));
    if (r.rune == kInvalid && r.size == 1) {
      // One bad byte becomes three, so the output can outgrow the reserved size.
      out.append("\xEF\xBF\xBD");
      ++i;
      continue;
    }
    out.append(s.substr(i, r.size));
    i += r.size;
  }
  return out;
}

}  // namespace core::utf8
