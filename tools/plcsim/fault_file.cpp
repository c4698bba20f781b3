#include "fault_file.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>
#include <type_traits>

namespace plcsim {
namespace {

// Read in both directions: ParseFault goes from name to kind, FaultKindName from kind to name. A
// kind without a row here cannot be chosen in a file and prints as "?".
constexpr std::pair<FaultKind, const char*> kKinds[] = {
    {FaultKind::None, "none"},
    {FaultKind::Latency, "latency"},
    {FaultKind::NoAnswer, "noAnswer"},
    {FaultKind::Drop, "drop"},
    {FaultKind::Truncate, "truncate"},
    {FaultKind::Garbage, "garbage"},
    {FaultKind::CotpFrames, "cotpFrames"},
    {FaultKind::HeaderError, "headerError"},
    {FaultKind::WrongItemCount, "wrongItemCount"},
    {FaultKind::ItemCode, "itemCode"},
    {FaultKind::DropMidReply, "dropMidReply"},
    {FaultKind::WrongPduRef, "wrongPduRef"},
};

constexpr std::pair<FaultTarget, const char*> kTargets[] = {
    {FaultTarget::Connect, "connect"}, {FaultTarget::Setup, "setup"},         {FaultTarget::Read, "read"},
    {FaultTarget::Write, "write"},     {FaultTarget::ReadWrite, "readWrite"}, {FaultTarget::Any, "any"},
};

// A decimal or "0x.." number within lo..hi.
template <typename T>
core::Result<T> integer(const YAML::Node& n, const char* key, T lo, T hi) {
  // A list or mapping is treated as empty text and so ends in the "expected a number" error below.
  std::string_view text = n.IsScalar() ? std::string_view(n.Scalar()) : std::string_view();
  // The sign is taken off before the prefix is looked for, because from_chars does not skip "0x"
  // itself. "-0x10" is thus read as 10 in base 16 and becomes -16.
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  // The end test refuses trailing text, so "12ms" is an error and not 12.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
    return core::Errorf("fault: {}: expected a number", key);
  if (negative) v = -v;
  // Compared as long long before the cast: 70000 for a uint16_t field is reported and not cut down
  // to 4464.
  if (v < static_cast<long long>(lo) || v > static_cast<long long>(hi))
    return core::Errorf("fault: {}: {} is not within {}..{}", key, v, lo, hi);
  return static_cast<T>(v);
}

}  // namespace

const char* FaultKindName(FaultKind kind) {
  for (const auto& [k, name] : kKinds)
    if (k == kind) return name;
  return "?";
}

core::Result<Fault> ParseFault(const std::string& text) {
  YAML::Node doc;
  try {
    doc = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return core::Errorf("fault: {}", e.what());
  }
  Fault f;
  if (doc.IsNull()) return f;  // an empty file clears the fault
  if (!doc.IsMap()) return core::New("fault: expected a mapping");
  for (const auto& entry : doc) {
    const std::string key = entry.first.IsScalar() ? entry.first.Scalar() : "";
    const YAML::Node& v = entry.second;
    if (key == "kind" || key == "on") {
      const std::string name = v.IsScalar() ? v.Scalar() : "";
      bool found = false;
      if (key == "kind") {
        for (const auto& [k, n] : kKinds)
          if (name == n) f.kind = k, found = true;
      } else {
        for (const auto& [t, n] : kTargets)
          if (name == n) f.on = t, found = true;
      }
      if (!found) return core::Errorf("fault: {}: unknown value {:?}", key, name);
      continue;
    }
    core::Error err;
    auto take = [&](auto& field, auto lo, auto hi) {
      auto r = integer<std::remove_reference_t<decltype(field)>>(v, key.c_str(), lo, hi);
      if (r) {
        field = *r;
      } else {
        err = r.error();
      }
    };
    if (key == "times") {
      take(f.times, -1, 1 << 30);
    } else if (key == "after") {
      take(f.after, 0, 1 << 30);
    } else if (key == "delayMs") {
      int64_t ms = 0;
      take(ms, int64_t{0}, int64_t{86400000});
      f.delay = std::chrono::milliseconds(ms);
    } else if (key == "keepBytes") {
      take(f.keepBytes, size_t{0}, size_t{65535});
    } else if (key == "cotpFrames") {
      take(f.cotpFrames, 0, 1000);
    } else if (key == "errorWord") {
      take(f.errorWord, uint16_t{0}, uint16_t{0xFFFF});
    } else if (key == "itemCountDelta") {
      take(f.itemCountDelta, -255, 255);
    } else if (key == "itemCode") {
      take(f.itemCode, uint8_t{0}, uint8_t{0xFF});
    } else if (key == "pduRefDelta") {
      take(f.pduRefDelta, -65535, 65535);
    } else {
      return core::Errorf("fault: unknown key {:?}", key);
    }
    if (err) return err;
  }
  return f;
}

core::Result<Fault> LoadFaultFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Errorf("fault file: cannot open {}", path);
  std::stringstream ss;
  // For an empty file nothing is copied and str() is "", which ParseFault accepts as a default
  // Fault.
  ss << in.rdbuf();
  return ParseFault(ss.str());
}

}  // namespace plcsim
