#include "values.h"

#include <fmt/format.h>

#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace s7ctl {

using namespace std::chrono;

namespace {

// Fills from the last byte backwards and drops higher bits, so a negative number cast to uint64_t
// comes out in two's complement: -2 in two bytes is FF FE.
std::vector<uint8_t> bigEndian(uint64_t v, int bytes) {
  std::vector<uint8_t> out(static_cast<size_t>(bytes));
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) out[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
  return out;
}

// True only if the number uses up the entire text: "12x", an empty string, a leading blank or plus
// sign and an out-of-range value all fail.
template <typename T>
bool whole(const std::string& s, T& v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc{} && end == s.data() + s.size();
}

}  // namespace

const char* TypeName(s7::VarType t) {
  switch (t) {
    case s7::VarType::Bit: return "bit";
    case s7::VarType::Byte: return "byte";
    case s7::VarType::Word: return "word";
    case s7::VarType::DWord: return "dword";
    case s7::VarType::AnalogWord: return "analog";
    case s7::VarType::Timer: return "timer";
    case s7::VarType::Counter: return "counter";
  }
  return "?";
}

core::Result<std::vector<uint8_t>> EncodeValue(const s7::Address& a, const std::string& text) {
  const int bytes = a.ValueBytes();
  if (a.Type == s7::VarType::Bit) {
    if (text == "1" || text == "true" || text == "TRUE") return std::vector<uint8_t>{1};
    if (text == "0" || text == "false" || text == "FALSE") return std::vector<uint8_t>{0};
    return core::Errorf("{}: a bit takes 0, 1, true or false, not {:?}", a.Text, text);
  }
  const uint64_t max = bytes == 4 ? 0xFFFFFFFFull : (1ull << (8 * bytes)) - 1;
  // Two bytes give -32768 as the lower bound and 65535 as the upper one, so a word accepts both
  // signed and unsigned notation.
  const int64_t min = (a.Type == s7::VarType::Byte || a.Type == s7::VarType::Timer || a.Type == s7::VarType::Counter)
                          ? 0
                          : -(int64_t(1) << (8 * bytes - 1));
  uint64_t u = 0;
  int64_t i = 0;
  // Unsigned is tried first; text with a minus sign fails here and falls through to the signed
  // attempt.
  if (whole(text, u)) {
    if (u > max) return core::Errorf("{}: {} is larger than {}", a.Text, text, max);
    return bigEndian(u, bytes);
  }
  if (whole(text, i)) {
    if (i < min) return core::Errorf("{}: {} is smaller than {}", a.Text, text, min);
    return bigEndian(static_cast<uint64_t>(i), bytes);
  }
  // Reached only when the text is no integer, so "1" is stored as integer 1 but "1.0" as the real
  // 3F 80 00 00. isfinite turns away "inf" and "nan", which from_chars accepts.
  if (a.Type == s7::VarType::DWord) {
    double d = 0;
    if (whole(text, d) && std::isfinite(d)) return bigEndian(std::bit_cast<uint32_t>(static_cast<float>(d)), 4);
  }
  return core::Errorf("{}: {:?} is not a value for a {}", a.Text, text, TypeName(a.Type));
}

core::Result<sys_time<milliseconds>> ParseTime(const std::string& text) {
  if (text == "now") return floor<milliseconds>(system_clock::now());
  int y, mo, d, h, mi, s, n = 0;
  // %n is not counted in the result, and n stays 0 if matching stops early. Requiring 19 forces
  // full-width fields, so "2024-3-15T13:45:30Z" is rejected, and makes substr(19) valid.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%*1[Tt ]%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6 || n != 19)
    return core::Errorf("{:?} is not an RFC 3339 time such as 2024-03-15T13:45:30Z", text);
  std::string rest = text.substr(19);
  milliseconds frac{0};
  if (!rest.empty() && rest[0] == '.') {
    size_t k = 1;
    int scale = 100;
    while (k < rest.size() && std::isdigit(static_cast<unsigned char>(rest[k]))) {
      // ".5" adds 500 ms. From the fourth digit on scale is 0, so ".1239" is cut to 123 ms.
      frac += milliseconds{(rest[k] - '0') * scale};
      scale /= 10;
      ++k;
    }
    if (k == 1) return core::Errorf("{:?}: digits expected after the point", text);
    rest = rest.substr(k);
  }
  minutes offset{0};
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = 0, om = 0;
    if (!whole(rest.substr(1, 2), oh) || !whole(rest.substr(4, 2), om) || oh > 23 || om > 59)
      return core::Errorf("{:?}: bad zone offset", text);
    offset = hours{oh} + minutes{om};
    if (rest[0] == '-') offset = -offset;
  } else {
    return core::Errorf("{:?}: a zone (Z or +hh:mm) is required", text);
  }
  const year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  // ok() refuses dates such as 30 February. Second 60 is let through for leap seconds and rolls
  // over into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return core::Errorf("{:?} is no valid date and time", text);
  // Local time minus its offset is UTC: 13:45 at +01:00 becomes 12:45.
  return sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} + frac - offset;
}

std::string FormatTime(sys_time<milliseconds> t) {
  // floor, unlike a truncating cast, also finds the right day for times before 1970, keeping t -
  // day from going negative.
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

nlohmann::json JsonValue(const core::Value& v) {
  switch (v.kind()) {
    case core::Kind::Bool: return v.get<bool>();
    case core::Kind::Int16: return v.get<int16_t>();
    case core::Kind::Uint8: return v.get<uint8_t>();
    case core::Kind::Uint16: return v.get<uint16_t>();
    case core::Kind::Uint32: return v.get<uint32_t>();
    default: return nullptr;
  }
}

}  // namespace s7ctl
