/*
 * Turns dynamic values, floats, bytes and durations into text. appendV switches on the kind and
 * calls itself for list items, map members and referenced values, passing a depth that ends
 * cycles. Floats are laid out by hand from their shortest scientific digits. Durations are built
 * from the smallest unit upwards, each larger unit being put in front.
 */
#include "sdk/core/format.h"

#include <charconv>
#include <cmath>

namespace core {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// %v float: shortest digits, exponent form when exp < -4 || exp >= 6 with at
// least two exponent digits ("1e+06"); plain otherwise.
template <typename F>
void appendFloatV(std::string& out, F v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[64];
  // F picks the overload, so a float gets the shortest digits for its own width: 0.1f gives
  // "1e-01", not the longer digits of the widened double.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  size_t e = sci.find('e');
  int exp10 = 0;
  // from_chars accepts a minus sign but no plus, so a '+' is stepped over.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  if (v != 0 && (exp10 < -4 || exp10 >= 6)) {
    out.append(sci);  // to_chars already pads the exponent to two digits
    return;
  }
  size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  std::string digits;
  for (char c : sci.substr(pos, e - pos)) {
    if (c != '.') digits.push_back(c);
  }
  // Number of digits before the decimal point. 1234.5 arrives as "1.2345e+03", so digits is
  // "12345", point is 4 and the last branch writes "1234.5".
  int point = exp10 + 1;
  if (point <= 0) {
    out.append("0.");
    // 0.05 is "5e-02": point is -1, so one zero goes between "0." and the 5.
    out.append(size_t(-point), '0');
    out.append(digits);
  } else if (size_t(point) >= digits.size()) {
    // 100000 is "1e+05": one digit and point 6, so five zeros follow it.
    out.append(digits);
    out.append(size_t(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, size_t(point));
    out.push_back('.');
    out.append(digits, size_t(point));
  }
}

template <typename I>
void appendInt(std::string& out, I v) {
  // The longest 64-bit text takes 20 characters, sign included, so the conversion cannot run out
  // of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Writes v / 10^prec's fraction digits (".5", trailing zeros dropped) and
// returns the integer part.
uint64_t fracPart(std::string& tail, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = int(v % 10);
    // Stays set from the first non-zero digit on the right, so zeros further left are kept: 1050
    // with prec 3 gives ".05" and returns 1.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), char('0' + digit));
    v /= 10;
  }
  if (print) tail = "." + digits + tail;
  return v;
}

}  // namespace

namespace {
// Declared ahead because AppendV calls it before its definition.
void appendV(std::string& out, const Value& v, int depth);
}

void AppendV(std::string& out, const Value& v) { appendV(out, v, 0); }

namespace {

// Deeper than any real reading: a reference cycle is cut here.
constexpr int kMaxDepth = 1000;

void appendV(std::string& out, const Value& v, int depth) {
  if (depth > kMaxDepth) {
    out.append("...");
    return;
  }
  switch (v.kind()) {
    case Kind::Null: out.append("<nil>"); return;
    case Kind::Bool: out.append(v.get<bool>() ? "true" : "false"); return;
    case Kind::Int8: appendInt(out, v.get<int8_t>()); return;
    case Kind::Int16: appendInt(out, v.get<int16_t>()); return;
    case Kind::Int32: appendInt(out, v.get<int32_t>()); return;
    case Kind::Int64: appendInt(out, v.get<int64_t>()); return;
    case Kind::Uint8: appendInt(out, v.get<uint8_t>()); return;
    case Kind::Uint16: appendInt(out, v.get<uint16_t>()); return;
    case Kind::Uint32: appendInt(out, v.get<uint32_t>()); return;
    case Kind::Uint64: appendInt(out, v.get<uint64_t>()); return;
    case Kind::Float32: appendFloatV(out, v.get<float>()); return;
    case Kind::Float64: appendFloatV(out, v.get<double>()); return;
    // Text goes in without quotes or escapes, so a list holding "a b" looks the same as one
    // holding "a" and "b".
    case Kind::String: out.append(v.get<std::string>()); return;
    case Kind::Bytes: {
      out.push_back('[');
      const Bytes& b = v.get<Bytes>();
      for (size_t i = 0; i < b.size(); ++i) {
        if (i) out.push_back(' ');
        appendInt(out, b[i]);
      }
      out.push_back(']');
      return;
    }
    case Kind::List: {
      out.push_back('[');
      const List& l = v.get<List>();
      for (size_t i = 0; i < l.size(); ++i) {
        if (i) out.push_back(' ');
        appendV(out, l[i], depth + 1);
      }
      out.push_back(']');
      return;
    }
    case Kind::Map: {
      out.append("map[");
      bool first = true;
      // Members come out in the map's own iteration order; nothing is sorted here.
      for (const auto& [k, item] : v.get<Map>()) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(k);
        out.push_back(':');
        appendV(out, item, depth + 1);
      }
      out.push_back(']');
      return;
    }
    case Kind::Ref: {
      const Ref& r = v.get<Ref>();
      if (!r) {
        out.append("<nil>");
        return;
      }
      // Following a reference costs a level too, so a cycle made only of references also reaches
      // the limit.
      appendV(out, *r, depth + 1);
      return;
    }
  }
}

}  // namespace

std::string FormatV(const Value& v) {
  std::string out;
  AppendV(out, v);
  return out;
}

std::string FormatFloatV(double v) {
  std::string out;
  appendFloatV(out, v);
  return out;
}

std::string FormatFloat32V(float v) {
  std::string out;
  appendFloatV(out, v);
  return out;
}

std::string FormatF(double v) {
  // Handled before fmt, which would write "nan" and "inf" instead.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.6f}", v);
}

std::string HexSpaced(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

std::string HexSpaced(std::string_view bytes) {
  // Viewed as unsigned bytes because a negative char would shift to a negative index into kHex.
  return HexSpaced(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string Hex(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string TypeName(const Value& v) { return v.type_name(); }

std::string FormatGoDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negate in unsigned arithmetic so the most negative count stays exact.
  uint64_t u = neg ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  std::string tail;
  std::string out;
  if (u < 1000000000ULL) {
    // Returned early, as zero would otherwise come out as "0ns".
    if (u == 0) return "0s";
    int prec;
    if (u < 1000ULL) {
      prec = 0;
      tail = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      tail = "\xC2\xB5s";  // µs
    } else {
      prec = 6;
      tail = "ms";
    }
    // 1500 ns has prec 3: the tail becomes ".5" plus the unit and 1 remains, giving 1.5µs. With
    // prec 0 the value passes through unchanged.
    u = fracPart(tail, u, prec);
    appendInt(out, u);
    out += tail;
  } else {
    tail = "s";
    // 90 s leaves 90 here: 90 % 60 gives "30s", then the remaining minute is put in front for
    // "1m30s".
    u = fracPart(tail, u, 9);  // whole seconds remain
    std::string secs;
    appendInt(secs, u % 60);
    out = secs + tail;
    u /= 60;
    if (u > 0) {
      std::string mins;
      appendInt(mins, u % 60);
      out = mins + "m" + out;
      u /= 60;
      // Minutes are already written by now, even when zero, so 3600 s reads "1h0m0s". Hours are
      // the largest unit and are not reduced further.
      if (u > 0) {
        std::string hours;
        appendInt(hours, u);
        out = hours + "h" + out;
      }
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace core
