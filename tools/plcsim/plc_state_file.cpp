/*
 * Reads the plc section of a YAML memory file into a PlcState. ApplyPlcSection walks the top-level
 * keys and passes nested maps to applyIdentity and applyBlock; scalars go through get and number,
 * and a refused value comes back as an error that names its path. The walk stops at the first
 * error. Keys are applied as they are met, so a failed call can leave the state partly changed,
 * except that the two lists are built aside and moved in whole. The clock fields are worked out
 * after the walk, because two keys feed them.
 */
#include "plc_state_file.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>

#include "reply_delay.h"

namespace plcsim {
namespace {

using namespace std::chrono;

// Callers pass the path without its leading plc., so blocks.2.date is reported as
// plc.blocks.2.date.
core::Error bad(const std::string& where, const std::string& what) {
  return core::Errorf("memory file: plc.{}: {}", where, what);
}

// yaml-cpp reports a failed conversion by throwing; the exception ends here and becomes an Error,
// so callers have one way of checking. An empty Error means success.
template <typename T>
core::Error get(const YAML::Node& n, const std::string& where, T& out) {
  try {
    out = n.as<T>();
    return {};
  } catch (const YAML::Exception&) {
    return bad(where, "unexpected value");
  }
}

// Reads the node as text first, so decimal and 0x forms share one digit check, and a sign, blank
// or unit is refused before std::stoull could skip it. 0x1F gives 31; 010 gives 10, since the base
// is passed explicitly. out is set before the range check, so use it only on success.
core::Error number(const YAML::Node& n, const std::string& where, uint64_t max, uint64_t& out) {
  std::string s;
  if (auto err = get(n, where, s)) return err;
  int base = s.starts_with("0x") || s.starts_with("0X") ? 16 : 10;
  if (base == 16) s = s.substr(2);
  // A bare 0x leaves an empty string once the prefix is cut; it needs its own test because all_of
  // is true for an empty range.
  if (s.empty() || !std::all_of(s.begin(), s.end(),
                                [base](unsigned char c) { return base == 16 ? std::isxdigit(c) : std::isdigit(c); }))
    return bad(where, "expected a number");
  out = std::stoull(s, nullptr, base);
  if (out > max) return bad(where, "number out of range");
  return {};
}

// "2024-03-15T13:45:30Z" or with ".123" before the Z.
std::optional<system_clock::time_point> utcTime(const std::string& s) {
  int y, mo, d, h, mi, sec, n = 0;
  // %n stores the number of characters read and is not counted in the result. 19 is the length of
  // 2024-03-15T13:45:30, so a one-digit month is refused, and substr(19) below stays within the
  // text.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &n) != 6 || n != 19)
    return std::nullopt;
  std::string rest = s.substr(19);
  int ms = 0;
  if (rest.size() == 5 && rest[0] == '.' && std::isdigit((unsigned char)rest[1]) &&
      std::isdigit((unsigned char)rest[2]) && std::isdigit((unsigned char)rest[3])) {
    ms = std::stoi(rest.substr(1, 3));
    rest = rest.substr(4);
  }
  if (rest != "Z") return std::nullopt;
  const year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  // ok() knows month lengths and leap years: 2023-02-29 is refused, 2024-02-29 passes.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59 || y < 1990 || y > 2089) return std::nullopt;
  return sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + milliseconds{ms};
}

std::optional<uint8_t> blockType(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  const std::pair<const char*, uint8_t> names[] = {{"OB", block::kOB},  {"DB", block::kDB},   {"SDB", block::kSDB},
                                                   {"FC", block::kFC},  {"SFC", block::kSFC}, {"FB", block::kFB},
                                                   {"SFB", block::kSFB}};
  for (const auto& [n, t] : names)
    if (s == n) return t;
  return std::nullopt;
}

std::optional<uint8_t> language(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  // The position in the list is the code returned: STL is 1, DB is 5, GRAPH is 6. Keep the order,
  // since applyBlock uses the 5 directly. The loop starts at 1, so 0 is never returned.
  const char* names[] = {"", "STL", "LAD", "FBD", "SCL", "DB", "GRAPH"};
  for (uint8_t i = 1; i < std::size(names); ++i)
    if (s == names[i]) return i;
  return std::nullopt;
}

core::Error applyIdentity(const YAML::Node& n, Identity& id) {
  if (!n.IsMap()) return bad("identity", "expected a map");
  for (const auto& kv : n) {
    const std::string key = kv.first.Scalar();
    const std::string where = "identity." + key;
    std::string* text = key == "orderCode"        ? &id.orderCode
                        : key == "asName"         ? &id.asName
                        : key == "moduleName"     ? &id.moduleName
                        : key == "plantId"        ? &id.plantId
                        : key == "copyright"      ? &id.copyright
                        : key == "serialNumber"   ? &id.serialNumber
                        : key == "moduleTypeName" ? &id.moduleTypeName
                                                  : nullptr;
    if (text) {
      if (auto err = get(kv.second, where, *text)) return err;
      // Text keys not named here fall under 24, so a new one with another limit needs its own
      // case.
      const size_t width = key == "orderCode" ? 20 : key == "copyright" ? 26 : key == "moduleTypeName" ? 32 : 24;
      if (text->size() > width) return bad(where, "longer than " + std::to_string(width) + " characters");
      continue;
    }
    uint64_t v = 0;
    if (key == "firmware") {
      int a, b, c, used = 0;
      std::string s;
      if (auto err = get(kv.second, where, s)) return err;
      // used must reach the end of the text, which refuses anything after the third number: V2.5.1
      // reads 6 characters of 6, V2.5.1b only 6 of 7. Each part has to fit one byte.
      if (std::sscanf(s.c_str(), "V%d.%d.%d%n", &a, &b, &c, &used) != 3 || used != int(s.size()) || a > 255 ||
          b > 255 || c > 255 || a < 0 || b < 0 || c < 0)
        return bad(where, "expected V<major>.<minor>.<patch>");
      id.firmware[0] = uint8_t(a);
      id.firmware[1] = uint8_t(b);
      id.firmware[2] = uint8_t(c);
    } else if (key == "maxConnections") {
      if (auto err = number(kv.second, where, 0xFFFF, v)) return err;
      id.maxConnections = uint16_t(v);
    } else if (key == "mpiRate" || key == "busRate") {
      if (auto err = number(kv.second, where, 0xFFFFFFFF, v)) return err;
      (key == "mpiRate" ? id.mpiRate : id.busRate) = uint32_t(v);
    } else {
      return bad(where, "unknown key");
    }
  }
  return {};
}

core::Error applyBlock(const YAML::Node& n, const std::string& where, Block& b) {
  if (!n.IsMap()) return bad(where, "expected a map");
  // size starts at -1, which no value in the file can give, so a block without a size key stays
  // distinct from one of size 0.
  b = Block{.size = -1, .name = ""};
  bool typed = false, numbered = false;
  for (const auto& kv : n) {
    const std::string key = kv.first.Scalar();
    const std::string at = where + "." + key;
    uint64_t v = 0;
    std::string s;
    if (key == "type") {
      if (auto err = get(kv.second, at, s)) return err;
      auto t = blockType(s);
      if (!t) return bad(at, "expected OB, DB, SDB, FC, SFC, FB or SFB");
      b.type = *t;
      typed = true;
    } else if (key == "number") {
      if (auto err = number(kv.second, at, 0xFFFF, v)) return err;
      b.number = uint16_t(v);
      numbered = true;
    } else if (key == "language") {
      if (auto err = get(kv.second, at, s)) return err;
      auto l = language(s);
      if (!l) return bad(at, "expected STL, LAD, FBD, SCL, DB or GRAPH");
      b.language = *l;
    } else if (key == "size") {
      if (auto err = number(kv.second, at, 0xFFFF, v)) return err;
      b.size = int(v);
    } else if (key == "localData") {
      if (auto err = number(kv.second, at, 0xFFFF, v)) return err;
      b.localData = uint16_t(v);
    } else if (key == "version") {
      if (auto err = number(kv.second, at, 0xFF, v)) return err;
      b.version = uint8_t(v);
    } else if (key == "checksum") {
      if (auto err = number(kv.second, at, 0xFFFF, v)) return err;
      b.checksum = uint16_t(v);
    } else if (key == "author" || key == "family" || key == "name") {
      if (auto err = get(kv.second, at, s)) return err;
      if (s.size() > 8) return bad(at, "longer than 8 characters");
      (key == "author" ? b.author : key == "family" ? b.family : b.name) = s;
    } else if (key == "date") {
      if (auto err = get(kv.second, at, s)) return err;
      auto t = utcTime(s + "T00:00:00Z");
      if (!t) return bad(at, "expected YYYY-MM-DD");
      // Dates are kept as days since 1 January 1984, which is day 0: 2024-03-15 becomes 14684.
      // Both day fields get the same value.
      auto daysSince = (floor<days>(*t) - sys_days{year{1984} / January / 1}).count();
      if (daysSince < 0 || daysSince > 0xFFFF) return bad(at, "before 1984");
      b.codeDays = b.interfaceDays = uint16_t(daysSince);
    } else {
      return bad(at, "unknown key");
    }
  }
  if (!typed || !numbered) return bad(where, "type and number are required");
  // A DB without a language key gets 5, the code language() gives for DB. This waits until after
  // the loop because the keys may come in any order.
  if (b.type == block::kDB && !n["language"]) b.language = 5;
  return {};
}

}  // namespace

core::Error ApplyPlcSection(const YAML::Node& node, PlcState& plc) {
  if (!node.IsMap()) return core::New("memory file: plc: expected a map");
  bool clockRuns = true;
  std::optional<system_clock::time_point> clock;
  for (const auto& kv : node) {
    const std::string key = kv.first.Scalar();
    std::string s;
    if (key == "state") {
      if (auto err = get(kv.second, key, s)) return err;
      if (s != "run" && s != "stop") return bad(key, "expected run or stop");
      plc.running = s == "run";
    } else if (key == "clock") {
      if (auto err = get(kv.second, key, s)) return err;
      clock = utcTime(s);
      if (!clock) return bad(key, "expected UTC time as 2024-03-15T13:45:30Z (1990..2089)");
    } else if (key == "clockRuns") {
      if (auto err = get(kv.second, key, clockRuns)) return err;
    } else if (key == "replyDelay") {
      if (auto err = get(kv.second, key, s)) return err;
      auto delay = ParseReplyDelay(s);
      if (!delay) return bad(key, delay.error().Message());
      plc.replyDelay = *delay;
    } else if (key == "password") {
      if (auto err = get(kv.second, key, plc.password)) return err;
      if (plc.password.size() > 8) return bad(key, "longer than 8 characters");
    } else if (key == "protection") {
      uint64_t v = 0;
      if (auto err = number(kv.second, key, 3, v)) return err;
      // number checks only the upper bound, so 0 and 1 are caught here.
      if (v < 2) return bad(key, "expected 2 or 3");
      plc.protectionLevel = uint16_t(v);
    } else if (key == "identity") {
      if (auto err = applyIdentity(kv.second, plc.identity)) return err;
    } else if (key == "readCounters") {
      if (!kv.second.IsSequence()) return bad(key, "expected a list of V offsets");
      // Each offset is the start of four bytes. 100 and 103 clash, since 104 > 103 and 107 > 100;
      // 100 and 104 are neighbours and pass. The same offset given twice clashes as well.
      std::vector<size_t> at;
      for (size_t i = 0; i < kv.second.size(); ++i) {
        const std::string where = key + "." + std::to_string(i);
        uint64_t v = 0;
        if (auto err = number(kv.second[i], where, 0xFFFFFF, v)) return err;
        // Overlapping double words would count each other's reads.
        for (size_t o : at)
          if (v + 4 > o && o + 4 > v) return bad(where, "overlaps another read counter");
        at.push_back(size_t(v));
      }
      plc.readCounters = std::move(at);
    } else if (key == "blocks") {
      if (!kv.second.IsSequence()) return bad(key, "expected a list");
      // Type and number together identify a block: DB 1 and FC 1 can both be listed, DB 1 twice
      // cannot.
      std::vector<Block> blocks;
      for (size_t i = 0; i < kv.second.size(); ++i) {
        Block b;
        if (auto err = applyBlock(kv.second[i], "blocks." + std::to_string(i), b)) return err;
        for (const Block& o : blocks)
          if (o.type == b.type && o.number == b.number) return bad("blocks." + std::to_string(i), "listed twice");
        blocks.push_back(b);
      }
      plc.blocks = std::move(blocks);
    } else {
      return bad(key, "unknown key");
    }
  }
  // The clock fields are set on every successful call, even without either clock key: the clock
  // then runs with offset zero.
  plc.clockFrozen = !clockRuns;
  const auto start = clock.value_or(system_clock::now());
  plc.frozenAt = start;
  // The distance from the host clock: a configured time one hour ahead gives plus one hour.
  // frozenAt holds the absolute time instead, and both are filled whatever clockRuns says.
  plc.clockOffset = clock ? *clock - system_clock::now() : system_clock::duration{0};
  return {};
}

}  // namespace plcsim
