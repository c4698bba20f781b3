#pragma once
// UTF-8 decoding with the strict rules of the platform: overlong forms,
// surrogates and code points past U+10FFFF are invalid, and an invalid
// sequence counts as one bad byte so decoding resumes at the next byte.
#include <cstdint>
#include <string>
#include <string_view>

namespace core::utf8 {

inline constexpr char32_t kInvalid = 0xFFFD;

struct Rune {
  char32_t rune;  // kInvalid for a bad byte
  size_t size;    // bytes consumed, 1 for a bad byte (0 only for empty input)
};

// Decodes the first code point of s. A literal U+FFFD in the input comes back
// with size 3, a bad byte with size 1.
Rune Decode(std::string_view s);
bool Valid(std::string_view s);
// Every bad byte replaced by U+FFFD.
std::string Sanitize(std::string_view s);

}  // namespace core::utf8
