/*
 * Renders a log record onto the end of a string, either as one JSON object or as key=value text.
 * FormatLine writes time, level and message first and then the fields in the order given. In the
 * text form, the message, keys and text values go through NeedsQuoting, and AppendQuoted escapes
 * those that would break the layout; the JSON form leaves escaping to core::json. AppendTime keeps
 * the text of the last second in a per-thread cache, so threads share no state here.
 */
#include "sdk/logger/line_format.h"

#include <ctime>

#include "sdk/core/json.h"
#include "sdk/core/utf8.h"

namespace logger {
namespace {

// The code point at s[i] and its length, or -1 and length 1 for an invalid byte.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto [r, n] = core::utf8::Decode(s.substr(i));
  // Length 1 is what tells a bad byte from a kInvalid code point that was really encoded in the
  // text.
  if (r == core::utf8::kInvalid && n == 1) return {-1, 1};
  return {static_cast<int32_t>(r), n};
}

bool isUnicodeSpace(int32_t r) {
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

// Non-ASCII runes that are not printable: controls, format characters,
// separators and noncharacters.
bool isPrintRune(int32_t r) {
  // The callers handle ASCII themselves, so what arrives here below 0xA0 is a control from 0x80
  // up.
  if (r < 0xA0) return false;
  if (isUnicodeSpace(r)) return false;
  if (r == 0xAD || (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F) ||
      r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB))
    return false;
  // The mask catches the last two code points of every plane: 0x1FFFE and 0x1FFFF both give
  // 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;  // private use
  return true;
}

void appendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Highest digit first, padded with zeros: 0x1B gives "1b" with 2 digits and "001b" with 4.
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

// Writes the last two decimal digits of a non-negative value: 7 gives "07", and the year 2024 is
// written as 20 and then 24.
void append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

void appendTextValue(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out += s;
  }
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

void AppendTime(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  // Division truncates toward zero, so times before 1970 need a correction: -1500 ms splits into
  // -1 s and -500 ms, which becomes -2 s and 500 ms.
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  // The calendar part changes once a second; localtime_r takes a global lock.
  thread_local std::time_t cachedSecs = -1;
  thread_local std::string cachedPrefix;
  thread_local std::string cachedZone;
  if (secs != cachedSecs) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    cachedPrefix.clear();
    int year = tm.tm_year + 1900;
    append2(cachedPrefix, year / 100);
    append2(cachedPrefix, year % 100);
    cachedPrefix += '-';
    append2(cachedPrefix, tm.tm_mon + 1);
    cachedPrefix += '-';
    append2(cachedPrefix, tm.tm_mday);
    cachedPrefix += 'T';
    append2(cachedPrefix, tm.tm_hour);
    cachedPrefix += ':';
    append2(cachedPrefix, tm.tm_min);
    cachedPrefix += ':';
    append2(cachedPrefix, tm.tm_sec);
    cachedZone.clear();
    // Seconds east of UTC become minutes: 19800 gives 330, written below as "+05:30".
    long off = tm.tm_gmtoff / 60;
    if (off == 0) {
      cachedZone.push_back('Z');
    } else {
      cachedZone += off < 0 ? '-' : '+';
      // The sign is already written and the digits need a positive value: -210 gives "-03:30".
      if (off < 0) off = -off;
      append2(cachedZone, static_cast<int>(off / 60));
      cachedZone += ':';
      append2(cachedZone, static_cast<int>(off % 60));
    }
    cachedSecs = secs;
  }
  out += cachedPrefix;
  out += '.';
  // millis is 0 to 999 at this point, so there are three digits in all: 5 gives ".005".
  out += static_cast<char>('0' + millis / 100);
  append2(out, millis % 100);
  out += cachedZone;
}

bool NeedsQuoting(std::string_view s) {
  // An empty value is written as a pair of quotes, so the key is not left with nothing after its
  // equals sign.
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // A backslash alone does not force quoting; it is doubled only when something else in the
      // text has led to quotes.
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7F) return true;
      ++i;
      continue;
    }
    auto [r, n] = decodeRune(s, i);
    if (r < 0 || !isPrintRune(r)) return true;
    i += n;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
          if (b < 0x20 || b == 0x7F) {
            out += "\\x";
            appendHex(out, b, 2);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    auto [r, n] = decodeRune(s, i);
    // Escapes just the one bad byte, as n is 1 here, and decoding resumes at the next byte: 0xFF
    // becomes \xff.
    if (r < 0) {
      out += "\\x";
      appendHex(out, b, 2);
    } else if (isPrintRune(r)) {
      out.append(s.substr(i, n));
    } else if (r < 0x10000) {
      out += "\\u";
      appendHex(out, static_cast<uint32_t>(r), 4);
    } else {
      out += "\\U";
      appendHex(out, static_cast<uint32_t>(r), 8);
    }
    i += n;
  }
  out += '"';
}

void FormatLine(std::string& out, bool json, std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                std::span<const LogField> fields) {
  if (json) {
    out += "{\"time\":\"";
    AppendTime(out, t);
    out += "\",\"level\":\"";
    out += LevelName(level);
    out += "\",\"msg\":";
    core::json::AppendString(out, msg);
    for (const LogField& f : fields) {
      out += ',';
      core::json::AppendString(out, f.key);
      out += ':';
      // Goes out raw, so the value must already be a valid JSON number.
      if (f.number) {
        out += f.value;
      } else {
        core::json::AppendString(out, f.value);
      }
    }
    out += "}\n";
    return;
  }
  out += "time=";
  AppendTime(out, t);
  out += " level=";
  out += LevelName(level);
  out += " msg=";
  appendTextValue(out, msg);
  for (const LogField& f : fields) {
    out += ' ';
    appendTextValue(out, f.key);
    out += '=';
    if (f.number) {
      out += f.value;
    } else {
      appendTextValue(out, f.value);
    }
  }
  out += '\n';
}

}  // namespace logger
