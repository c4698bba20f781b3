/*
 * Turns setting texts into durations, integers, booleans and lists for the decoder; a numeric text
 * has to be used up to its last character or it fails. Signed input is split into a sign and an
 * unsigned 64-bit magnitude, because the lowest int64_t has a magnitude that int64_t itself cannot
 * hold. Integers share one magnitude parser, while durations scan pairs of number and unit and add
 * them up. Nothing is kept between calls.
 */
#include "sdk/runtime/config/config_convert.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <limits>
#include <optional>

#include "sdk/core/bool_text.h"

namespace runtime {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

struct Unit {
  std::string_view name;
  uint64_t ns;
};

// Longest names first so that "ms" is not read as "m".
constexpr Unit kUnits[] = {
    {"ns", 1},       {"us", 1000},      {"\xC2\xB5s", 1000}, {"\xCE\xBCs", 1000},
    {"ms", 1000000}, {"s", 1000000000}, {"m", 60000000000},  {"h", 3600000000000},
};

core::Error badDuration(std::string_view text) { return core::Errorf("无效的时长 \"{}\"", text); }

// The magnitude of an unsigned decimal or 0x-prefixed text (sign already
// removed); nothing when it is not a whole number that fits in 64 bits.
std::optional<uint64_t> parseMagnitude(std::string_view s) {
  // The size test leaves a bare "0x" in base 10, where parsing stops at the x and the end check
  // refuses it. from_chars takes no 0x prefix, so it is removed first.
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // from_chars stops without an error at the first foreign character: "12ab" yields 12, and only
  // the comparison of p with the end refuses it.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

core::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return badDuration(text);
  // A bare integer counts nanoseconds.
  bool allDigits = true;
  for (char c : s) allDigits = allDigits && isDigit(c);
  if (allDigits) {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() ||
        v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0)) {
      return badDuration(text);
    }
    return std::chrono::nanoseconds(neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v));
  }
  // A negative sum may reach 2^63, one more than a positive one.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  uint64_t total = 0;
  while (!s.empty()) {
    uint64_t whole = 0;
    size_t i = 0;
    bool any = false;
    for (; i < s.size() && isDigit(s[i]); ++i, any = true) {
      // Gives up while whole * 10 + 9 still fits in uint64_t, so the next line cannot wrap.
      if (whole > (std::numeric_limits<uint64_t>::max() - 9) / 10) return badDuration(text);
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    uint64_t frac = 0;
    uint64_t scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && isDigit(s[i]); ++i, any = true) {
        // The first 18 fraction digits count; later ones are read but dropped, which keeps frac
        // and scale within 64 bits.
        if (scale > std::numeric_limits<uint64_t>::max() / 100) continue;  // beyond ns precision
        frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        scale *= 10;
      }
    }
    if (!any) return badDuration(text);
    s.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const auto& u : kUnits) {
      if (s.substr(0, u.name.size()) == u.name) {
        unit = &u;
        break;
      }
    }
    if (unit == nullptr) return core::Errorf("时长缺少或使用了未知的单位 \"{}\"", text);
    s.remove_prefix(unit->name.size());
    if (whole > limit / unit->ns) return badDuration(text);
    uint64_t part = whole * unit->ns;
    // "1.5h" arrives with whole 1, frac 5 and scale 10: 3600000000000 + 5 * 3600000000000 / 10 =
    // 5400000000000 ns. The cast cuts off what is below a nanosecond.
    part += static_cast<uint64_t>(static_cast<long double>(frac) * unit->ns / scale);
    // part is tested first so that limit - part cannot wrap.
    if (part > limit || total > limit - part) return badDuration(text);
    total += part;
  }
  return std::chrono::nanoseconds(neg ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total));
}

core::Result<int64_t> ParseInt(std::string_view text, int64_t min, int64_t max) {
  if (text.empty()) return int64_t{0};
  std::string_view s = text;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto mag = parseMagnitude(s);
  if (!mag) return core::Errorf("无法将 \"{}\" 转换为整数", text);
  const uint64_t v = *mag;
  // Magnitude limits; the lowest bound's magnitude computed without overflow.
  const uint64_t lowMag = min < 0 ? static_cast<uint64_t>(-(min + 1)) + 1 : 0;
  const uint64_t highMag = max > 0 ? static_cast<uint64_t>(max) : 0;
  const int64_t result = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  // The magnitude test catches a cast that wrapped: "9223372036854775808" would become the lowest
  // int64_t and pass a plain range test. The tests on result cover bounds on one side of zero,
  // such as 3 with a min of 5.
  if ((neg ? v > lowMag : v > highMag) || result < min || result > max) {
    return core::Errorf("整数 \"{}\" 超出范围", text);
  }
  return result;
}

core::Result<uint64_t> ParseUint(std::string_view text, uint64_t max) {
  if (!text.empty() && text[0] == '-') {
    // Accepts any negative int64_t so that "-5" gets the message about negative numbers below,
    // while "-0" still counts as 0.
    auto r = ParseInt(text, std::numeric_limits<int64_t>::min(), 0);
    if (!r) return r.error();
    if (*r != 0) return core::Errorf("无符号整数不能为负数: \"{}\"", text);
    return uint64_t{0};
  }
  if (text.empty()) return uint64_t{0};
  auto v = parseMagnitude(text[0] == '+' ? text.substr(1) : text);
  if (!v) return core::Errorf("无法将 \"{}\" 转换为无符号整数", text);
  if (*v > max) return core::Errorf("整数 \"{}\" 超出范围", text);
  return *v;
}

core::Result<bool> ParseBool(std::string_view text) {
  if (text.empty()) return false;
  if (auto b = core::ParseBoolText(text)) return *b;
  return core::Errorf("无法将 \"{}\" 转换为布尔值", text);
}

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // Items are neither trimmed nor dropped: "a,,b" gives "a", "" and "b", and "a," ends with an
    // empty item.
    out.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace runtime
