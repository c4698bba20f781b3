/*
 * Turns a variable written as text into an Address and derives the sizes its request and reply
 * need. ParseAddress removes blanks and upper-cases the text, then hands anything starting with DB
 * to parseDB; other text is matched against kForms, whose entry supplies area, block number and
 * type, while parseBit or parseOffset reads the numbers behind the prefix. The helpers fill one
 * Address in place and return an empty error on success, so after a failure its fields may be half
 * set and only the error is returned. The size methods rely on the Type, and for timers and
 * counters the Area, set during parsing.
 */
#include "s7/address.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <vector>

#include "s7/client.h"

namespace s7 {
namespace {

// Byte offsets are sent as bit addresses in 24 bits.
constexpr int64_t kMaxByteOffset = (1 << 21) - 1;
// Upper bound for timer and counter numbers: T65535 parses, T65536 fails with kErrArea.
constexpr int64_t kMaxElement = 0xFFFF;

core::Error fail(std::string_view text) { return core::New(std::string(text)); }

// The whole text must be digits: from_chars stops at the first other character, and the comparison
// with the end then refuses "4X". Leading zeros are accepted ("007" is 7), but ten or more
// characters are refused whatever their value.
std::optional<int64_t> decimal(std::string_view s, int64_t max) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || v < 0 || v > max) return std::nullopt;
  return v;
}

// Empty parts are kept, so callers can detect a stray or missing separator by counting: "1..2"
// gives three parts and "" gives one. The parts are views into s and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (size_t from = 0;;) {
    size_t at = s.find(sep, from);
    parts.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return parts;
    from = at + 1;
  }
}

// "<byte>.<bit>" of the bit forms (I0.1, V10.3).
core::Error parseBit(std::string_view rest, Address& a) {
  auto parts = split(rest, '.');
  if (parts.size() != 2) return fail(kErrBit);
  auto byte = decimal(parts[0], kMaxByteOffset);
  auto bit = decimal(parts[1], 7);
  if (!byte || !bit) return fail(kErrBit);
  a.Start = static_cast<int>(*byte);
  a.Bit = static_cast<int>(*bit);
  a.Type = VarType::Bit;
  return {};
}

// A bad number is reported as kErrArea, the same text as an unknown prefix. A dot is not a digit,
// so MB4.1 fails here.
core::Error parseOffset(std::string_view rest, VarType type, int64_t max, Address& a) {
  auto n = decimal(rest, max);
  if (!n) return fail(kErrArea);
  a.Start = static_cast<int>(*n);
  a.Type = type;
  return {};
}

core::Error parseDB(std::string_view text, Address& a) {
  auto parts = split(text, '.');
  if (parts.size() < 2) return fail(kErrDbEmpty);
  // The caller has already matched "DB", so skipping two characters stays within the text.
  // DB10.DBW4 gives block 10, Start 4 and Type Word; block 0 is refused.
  auto db = decimal(parts[0].substr(2), 0xFFFF);
  if (!db || *db == 0) return fail(kErrArea);
  a.Area = S7AreaDB;
  a.DBNumber = static_cast<int>(*db);
  // With fewer than three characters the substr(3) below would throw. Exactly three, as in
  // DB1.DBW, leave an empty offset, which decimal refuses.
  if (parts[1].size() < 3) return fail(kErrDbType);
  std::string_view type = parts[1].substr(0, 3);
  auto offset = decimal(parts[1].substr(3), kMaxByteOffset);
  if (type == "DBX") {
    if (!offset) return fail(kErrDbType);
    // A missing bit is a bit error, not a type error: DB1.DBX0 gives kErrBit, while DB1.DBX.0
    // gives kErrDbType.
    if (parts.size() != 3) return fail(kErrBit);
    auto bit = decimal(parts[2], 7);
    if (!bit) return fail(kErrBit);
    a.Start = static_cast<int>(*offset);
    a.Bit = static_cast<int>(*bit);
    a.Type = VarType::Bit;
    return {};
  }
  VarType t;
  if (type == "DBB") {
    t = VarType::Byte;
  } else if (type == "DBW") {
    t = VarType::Word;
  } else if (type == "DBD") {
    t = VarType::DWord;
  } else {
    return fail(kErrDbType);
  }
  // Only DBX takes a third part, so DB1.DBW4.0 is refused instead of losing its ".0".
  if (!offset || parts.size() != 2) return fail(kErrDbType);
  a.Start = static_cast<int>(*offset);
  a.Type = t;
  return {};
}

struct Form {
  std::string_view prefix;
  int area;
  int db;
  std::optional<VarType> type;  // none: the bit form <byte>.<bit>
};

// Longest prefixes first, so that AIW is not taken for A (outputs) and SMB
// not for S. E and A are the German names of inputs and outputs, Z of counters.
constexpr int kAreaSM = 0x05, kAreaAI = 0x06, kAreaAQ = 0x07, kAreaTimer200 = 0x1F, kAreaCounter200 = 0x1E;
const Form kForms[] = {
    {"AIW", kAreaAI, 0, VarType::AnalogWord},    {"AQW", kAreaAQ, 0, VarType::AnalogWord},
    {"SMB", kAreaSM, 0, VarType::Byte},          {"SMW", kAreaSM, 0, VarType::Word},
    {"SMD", kAreaSM, 0, VarType::DWord},         {"SM", kAreaSM, 0, std::nullopt},
    {"VB", S7AreaDB, 1, VarType::Byte},          {"VW", S7AreaDB, 1, VarType::Word},
    {"VD", S7AreaDB, 1, VarType::DWord},         {"V", S7AreaDB, 1, std::nullopt},
    {"IB", S7AreaPE, 0, VarType::Byte},          {"IW", S7AreaPE, 0, VarType::Word},
    {"ID", S7AreaPE, 0, VarType::DWord},         {"I", S7AreaPE, 0, std::nullopt},
    {"EB", S7AreaPE, 0, VarType::Byte},          {"EW", S7AreaPE, 0, VarType::Word},
    {"ED", S7AreaPE, 0, VarType::DWord},         {"E", S7AreaPE, 0, std::nullopt},
    {"QB", S7AreaPA, 0, VarType::Byte},          {"QW", S7AreaPA, 0, VarType::Word},
    {"QD", S7AreaPA, 0, VarType::DWord},         {"Q", S7AreaPA, 0, std::nullopt},
    {"AB", S7AreaPA, 0, VarType::Byte},          {"AW", S7AreaPA, 0, VarType::Word},
    {"AD", S7AreaPA, 0, VarType::DWord},         {"A", S7AreaPA, 0, std::nullopt},
    {"MB", S7AreaMK, 0, VarType::Byte},          {"MW", S7AreaMK, 0, VarType::Word},
    {"MD", S7AreaMK, 0, VarType::DWord},         {"M", S7AreaMK, 0, std::nullopt},
    {"T", kAreaTimer200, 0, VarType::Timer},     {"C", kAreaCounter200, 0, VarType::Counter},
    {"Z", kAreaCounter200, 0, VarType::Counter},
};

}  // namespace

int Address::WordLen() const {
  switch (Type) {
    case VarType::Bit: return S7WLBit;
    case VarType::Byte: return S7WLByte;
    case VarType::Word:
    case VarType::AnalogWord: return S7WLWord;
    case VarType::DWord: return S7WLDWord;
    // One code serves as both area and transport size here: T37 has 0x1F in both fields.
    case VarType::Timer: return Area;
    case VarType::Counter: return Area;
  }
  return S7WLByte;
}

// Replies for timers and counters are one byte longer than their values, so T37 is read as 5 bytes
// but written as 4.
int Address::ReplyBytes() const {
  switch (Type) {
    case VarType::Timer: return 5;    // status byte, 32-bit value
    case VarType::Counter: return 3;  // status byte, 16-bit value
    default: return ValueBytes();
  }
}

int Address::ValueBytes() const {
  switch (Type) {
    case VarType::Bit:
    case VarType::Byte: return 1;
    case VarType::Word:
    case VarType::AnalogWord:
    case VarType::Counter: return 2;
    case VarType::DWord:
    case VarType::Timer: return 4;
  }
  return 1;
}

core::Result<Address> ParseAddress(std::string_view variable) {
  Address a;
  for (char c : variable)
    if (!std::isspace(static_cast<unsigned char>(c)))
      a.Text.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  if (a.Text.empty()) return fail(kErrEmptyVariable);
  // This view points into a.Text, which must not change until parsing is done.
  std::string_view text = a.Text;
  if (text.starts_with("DB")) {
    if (auto err = parseDB(text, a)) return err;
    return a;
  }
  for (const Form& f : kForms) {
    if (!text.starts_with(f.prefix)) continue;
    a.Area = f.area;
    a.DBNumber = f.db;
    std::string_view rest = text.substr(f.prefix.size());
    core::Error err;
    // V10.3 has no type in its entry and becomes data block 1, Start 10, Bit 3. AIW16 has one and
    // becomes Start 16 as an analog word.
    if (!f.type) {
      err = parseBit(rest, a);
    } else if (*f.type == VarType::Timer || *f.type == VarType::Counter) {
      err = parseOffset(rest, *f.type, kMaxElement, a);
    } else {
      err = parseOffset(rest, *f.type, kMaxByteOffset, a);
    }
    if (err) return err;
    return a;
  }
  return fail(kErrArea);
}

}  // namespace s7
