#include "sdk/core/json.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "sdk/core/utf8.h"

namespace core::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that go out unchanged: printable ASCII except the quote, the
// backslash and the HTML-sensitive "<", ">" and "&". Everything else needs
// an escape or, from 0x80 on, a UTF-8 check.
struct PlainTable {
  bool plain[256] = {};
  constexpr PlainTable() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
};
constexpr PlainTable kPlain;

// "1e-07" -> "1e-7": only a single leading zero of a negative exponent is
// dropped, which is all two-digit padding can produce.
void trimExponent(std::string& out) {
  size_t n = out.size();
  if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
    out[n - 2] = out[n - 1];
    out.pop_back();
  }
}

// Shortest round-trip digits come from the scientific form; the plain form is
// laid out from them so that large integral values keep those digits padded
// with zeros (18446744073709552000), not the exact binary value.
template <typename F>
void appendFloat(std::string& out, F v, bool exponent) {
  char buf[64];
  // Below 2^53 (2^24 for float) consecutive values are at most 1 apart, so the
  // fixed form of to_chars already has exactly the shortest digits.
  if (!exponent && std::fabs(v) < (sizeof(F) == 8 ? F(1e15) : F(1e7))) {
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, res.ptr);
    return;
  }
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  if (exponent) {
    out.append(sci);
    trimExponent(out);
    return;
  }
  size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(pos, e - pos);
  int exp10 = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  char digits[32];
  size_t n = 0;
  for (char c : mant) {
    if (c != '.') digits[n++] = c;
  }
  int point = exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out.append("0.");
    out.append(size_t(-point), '0');
    out.append(digits, n);
  } else if (size_t(point) >= n) {
    out.append(digits, n);
    out.append(size_t(point) - n, '0');
  } else {
    out.append(digits, size_t(point));
    out.push_back('.');
    out.append(digits + point, n - size_t(point));
  }
}

template <typename I>
void appendInt(std::string& out, I v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

std::string floatText(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

Error unsupported(double v) { return New("json: unsupported value: " + floatText(v)); }

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Nesting allowed in parsed documents, refused before anything is built.
// Reading and writing walk with their own stacks, but a parsed value is also
// copied, compared, released and rendered as text (log lines) by recursion.
// The heaviest of those needs about 3 KiB a level under AddressSanitizer, so
// 512 levels fit in 2 MiB: the smallest default stack a thread of this
// process gets (glibc's when the stack limit is unlimited; 8 MiB otherwise).
// Documents from the platform nest a few levels.
constexpr int kMaxParseDepth = 512;
// Values written need no such bound (the writer does not recurse); this one
// only turns a reference cycle into an error.
constexpr int kMaxDepth = 10000;

// Depth of brackets outside strings; stops counting once past the limit.
bool tooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"')
      inString = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxParseDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  AppendStringBody(out, s);
  out.push_back('"');
}

// Flattened: the many one-byte appends are the hot path of every document.
[[gnu::flatten]] void AppendStringBody(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < n) {
    if (kPlain.plain[p[i]]) {
      ++i;
      continue;
    }
    unsigned char c = p[i];
    if (c >= 0x80) {
      auto [rune, size] = utf8::Decode(s.substr(i));
      if (rune == utf8::kInvalid && size == 1) {
        out.append(s.data() + start, i - start);
        out.append("\\ufffd", 6);
        start = ++i;
      } else if (rune == 0x2028 || rune == 0x2029) {
        out.append(s.data() + start, i - start);
        out.append(rune == 0x2028 ? "\\u2028" : "\\u2029", 6);
        i += size;
        start = i;
      } else {
        i += size;
      }
      continue;
    }
    out.append(s.data() + start, i - start);
    char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    size_t len = 6;
    switch (c) {
      case '"':
        esc[1] = '"';
        len = 2;
        break;
      case '\\':
        esc[1] = '\\';
        len = 2;
        break;
      case '\n':
        esc[1] = 'n';
        len = 2;
        break;
      case '\r':
        esc[1] = 'r';
        len = 2;
        break;
      case '\t':
        esc[1] = 't';
        len = 2;
        break;
      default: break;
    }
    out.append(esc, len);
    start = ++i;
  }
  out.append(s.data() + start, n - start);
}

void AppendFloat64(std::string& out, double v) {
  double a = std::fabs(v);
  appendFloat(out, v, a != 0 && (a < 1e-6 || a >= 1e21));
}

void AppendFloat32(std::string& out, float v) {
  float a = std::fabs(v);
  appendFloat(out, v, a != 0 && (a < 1e-6f || a >= 1e21f));
}

void AppendPlainFloat64(std::string& out, double v) { appendFloat(out, v, false); }
void AppendPlainFloat32(std::string& out, float v) { appendFloat(out, v, false); }

namespace {

void appendBase64(std::string& out, const Bytes& b) {
  out.reserve(out.size() + (b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t n = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8 | b[i + 2];
    out.push_back(kB64[n >> 18 & 63]);
    out.push_back(kB64[n >> 12 & 63]);
    out.push_back(kB64[n >> 6 & 63]);
    out.push_back(kB64[n & 63]);
  }
  size_t rest = b.size() - i;
  if (rest > 0) {
    uint32_t n = uint32_t(b[i]) << 16;
    if (rest == 2) n |= uint32_t(b[i + 1]) << 8;
    out.push_back(kB64[n >> 18 & 63]);
    out.push_back(kB64[n >> 12 & 63]);
    out.push_back(rest == 2 ? kB64[n >> 6 & 63] : '=');
    out.push_back('=');
  }
}

}  // namespace

std::string Base64(const Bytes& b) {
  std::string out;
  appendBase64(out, b);
  return out;
}

// ---- Writer ----

void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  if (stack_.back()) out_.push_back(',');
  stack_.back() = 1;
}

void Writer::Null() {
  separate();
  out_.append("null");
}

void Writer::Bool(bool v) {
  separate();
  out_.append(v ? "true" : "false");
}

void Writer::Int(int64_t v) {
  separate();
  appendInt(out_, v);
}

void Writer::Uint(uint64_t v) {
  separate();
  appendInt(out_, v);
}

void Writer::Float64(double v) {
  separate();
  if (!std::isfinite(v)) {
    out_.append("null");
    return;
  }
  AppendFloat64(out_, v);
}

void Writer::Float32(float v) {
  separate();
  if (!std::isfinite(v)) {
    out_.append("null");
    return;
  }
  AppendFloat32(out_, v);
}

void Writer::String(std::string_view s) {
  separate();
  AppendString(out_, s);
}

void Writer::BeginObject() {
  separate();
  out_.push_back('{');
  stack_.push_back(0);
}

void Writer::Key(std::string_view k) {
  separate();
  AppendString(out_, k);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::EndObject() {
  out_.push_back('}');
  if (!stack_.empty()) stack_.pop_back();
}

void Writer::BeginArray() {
  separate();
  out_.push_back('[');
  stack_.push_back(0);
}

void Writer::EndArray() {
  out_.push_back(']');
  if (!stack_.empty()) stack_.pop_back();
}

void Writer::Raw(std::string_view encoded) {
  separate();
  out_.append(encoded);
}

// Containers are walked with a stack of our own rather than by recursion: the
// nesting then costs heap, not the stack of whichever thread writes.
Error Writer::Value(const core::Value& root) {
  struct Open {
    const Map* map;  // the object being written, or nullptr for an array
    Map::const_iterator next;
    const List* list;
    size_t index;
    int depth;
  };
  std::vector<Open> open;
  const core::Value* v = &root;
  int depth = 0;
  for (;;) {
    while (v && v->kind() == Kind::Ref) {
      if (depth > kMaxDepth) return New("json: unsupported value: nested too deeply or cyclic");
      const Ref& r = v->get<Ref>();
      if (!r) {
        Null();
        v = nullptr;
        break;
      }
      v = r.get();
      ++depth;
    }
    if (v) {
      if (depth > kMaxDepth) return New("json: unsupported value: nested too deeply or cyclic");
      if (v->kind() == Kind::Map) {
        const Map& m = v->get<Map>();
        BeginObject();
        open.push_back({&m, m.begin(), nullptr, 0, depth});
      } else if (v->kind() == Kind::List) {
        BeginArray();
        open.push_back({nullptr, {}, &v->get<List>(), 0, depth});
      } else if (Error e = scalar(*v)) {
        return e;
      }
    }
    // The next member of the innermost open container; closed ones end here.
    v = nullptr;
    while (!open.empty()) {
      Open& o = open.back();
      if (o.map && o.next != o.map->end()) {
        Key(o.next->first);
        v = &o.next->second;
        ++o.next;
      } else if (!o.map && o.index < o.list->size()) {
        v = &(*o.list)[o.index++];
      }
      if (v) {
        depth = o.depth + 1;
        break;
      }
      if (o.map) {
        EndObject();
      } else {
        EndArray();
      }
      open.pop_back();
    }
    if (!v) return {};
  }
}

[[gnu::flatten]] Error Writer::scalar(const core::Value& v) {
  switch (v.kind()) {
    case Kind::Null: Null(); return {};
    case Kind::Bool: Bool(v.get<bool>()); return {};
    case Kind::Int8: Int(v.get<int8_t>()); return {};
    case Kind::Int16: Int(v.get<int16_t>()); return {};
    case Kind::Int32: Int(v.get<int32_t>()); return {};
    case Kind::Int64: Int(v.get<int64_t>()); return {};
    case Kind::Uint8: Uint(v.get<uint8_t>()); return {};
    case Kind::Uint16: Uint(v.get<uint16_t>()); return {};
    case Kind::Uint32: Uint(v.get<uint32_t>()); return {};
    case Kind::Uint64: Uint(v.get<uint64_t>()); return {};
    case Kind::Float32: {
      float f = v.get<float>();
      if (!std::isfinite(f)) return unsupported(f);
      Float32(f);
      return {};
    }
    case Kind::Float64: {
      double f = v.get<double>();
      if (!std::isfinite(f)) return unsupported(f);
      Float64(f);
      return {};
    }
    case Kind::String: String(v.get<std::string>()); return {};
    case Kind::Bytes: {
      separate();
      out_.push_back('"');
      appendBase64(out_, v.get<Bytes>());
      out_.push_back('"');
      return {};
    }
    default: return New("json: unsupported value kind");
  }
}

Result<std::string> Marshal(const core::Value& v) {
  Writer w;
  w.Reserve(256);
  if (Error e = w.Value(v)) return e;
  return w.Take();
}

// ---- Reading ----

namespace {

// A leaf as its value; a container as an empty one of its kind.
core::Value shallow(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean: return core::Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return core::Value(static_cast<double>(j.get<int64_t>()));
    case nlohmann::json::value_t::number_unsigned: return core::Value(static_cast<double>(j.get<uint64_t>()));
    case nlohmann::json::value_t::number_float: return core::Value(j.get<double>());
    case nlohmann::json::value_t::string: return core::Value(j.get<std::string>());
    case nlohmann::json::value_t::binary: return core::Value(Bytes(j.get_binary().begin(), j.get_binary().end()));
    case nlohmann::json::value_t::object: return core::Value(Map{});
    case nlohmann::json::value_t::array: {
      List l;
      l.reserve(j.size());
      return core::Value(std::move(l));
    }
    default: return core::Value();
  }
}

}  // namespace

// Walked with a stack of our own, like the writer. A member's slot stays put
// while its own members are filled: its parent gains no member meanwhile.
core::Value FromJson(const nlohmann::json& j) {
  core::Value root = shallow(j);
  if (!j.is_structured()) return root;
  struct Open {
    const nlohmann::json* src;
    nlohmann::json::const_iterator next;
    core::Value* dst;
  };
  std::vector<Open> open{{&j, j.cbegin(), &root}};
  while (!open.empty()) {
    Open& o = open.back();
    if (o.next == o.src->cend()) {
      open.pop_back();
      continue;
    }
    const nlohmann::json& item = *o.next;
    core::Value* slot;
    if (o.src->is_object()) {
      slot = &o.dst->get<Map>().emplace(o.next.key(), shallow(item)).first->second;
    } else {
      List& l = o.dst->get<List>();
      l.push_back(shallow(item));
      slot = &l.back();
    }
    ++o.next;
    if (item.is_structured()) open.push_back({&item, item.cbegin(), slot});  // `o` is not used past here
  }
  return root;
}

Result<nlohmann::json> Parse(std::string_view text) {
  if (tooDeep(text)) return New("json: exceeded max depth");
  // Invalid UTF-8 inside texts decodes as U+FFFD rather than failing the whole
  // document; outside texts the replacement is still a syntax error.
  std::string cleaned;
  if (!utf8::Valid(text)) {
    cleaned = utf8::Sanitize(text);
    text = cleaned;
  }
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // Drop the "[json.exception.parse_error.101] " tag, keep the reason.
    std::string_view what = e.what();
    if (!what.empty() && what.front() == '[') {
      auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return New("json: " + std::string(what));
  }
}

const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(key);
  if (exact != obj.end()) return &*exact;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) same = lower(k[i]) == lower(key[i]);
    if (same) return &*it;
  }
  return nullptr;
}

}  // namespace core::json
