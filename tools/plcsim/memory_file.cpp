#include "memory_file.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

#include "plc_state_file.h"

namespace plcsim {
namespace {

struct AreaRef {
  uint8_t area = 0;
  uint16_t db = 0;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The whole text has to be used up, so "0x1F" gives 31 while "12a" gives nothing. A value too
// large for T and a minus sign before an unsigned T fail too. A bare "0x" keeps base 10 and fails
// at the x.
template <typename T>
std::optional<T> number(std::string_view text) {
  T v{};
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Expects a name already in lower case. Fixed names are tried first, then "db" with a number from
// 1 to 65535, so "v" and "db1" lead to the same bytes.
std::optional<AreaRef> byteArea(const std::string& name) {
  static const std::pair<const char*, AreaRef> names[] = {
      {"i", {area::kInputs, 0}},        {"q", {area::kOutputs, 0}},
      {"m", {area::kFlags, 0}},         {"v", {area::kDB, Memory::kVMemoryDB}},
      {"sysinfo", {area::kSysInfo, 0}}, {"s", {area::kS, 0}},
      {"sm", {area::kSM, 0}},           {"ai", {area::kAI, 0}},
      {"aq", {area::kAQ, 0}},
  };
  for (const auto& [n, ref] : names)
    if (name == n) return ref;
  if (name.size() > 2 && name.starts_with("db")) {
    auto db = number<uint16_t>(std::string_view(name).substr(2));
    if (db && *db > 0) return AreaRef{area::kDB, *db};
  }
  return std::nullopt;
}

// A scalar as an unsigned number no larger than max; YAML and JSON numbers and
// "0x.." texts are both accepted.
core::Result<uint64_t> scalar(const YAML::Node& n, uint64_t max, const std::string& where) {
  // A missing member ({done: true} without value) is an invalid node that
  // throws on any type query.
  if (!n.IsDefined() || !n.IsScalar()) return core::Errorf("memory file: {}: expected a number", where);
  auto v = number<uint64_t>(n.Scalar());
  if (!v || *v > max) return core::Errorf("memory file: {}: {:?} is not a number in 0..{}", where, n.Scalar(), max);
  return *v;
}

// The two forms read digits differently: in the list [10] the element is decimal ten, while the
// plain scalar 10 is hex text and gives the byte 0x10.
core::Result<Bytes> byteList(const YAML::Node& n, const std::string& where) {
  Bytes out;
  if (n.IsSequence()) {
    for (size_t i = 0; i < n.size(); ++i) {
      auto b = scalar(n[i], 0xFF, where);
      if (!b) return b.error();
      out.push_back(static_cast<uint8_t>(*b));
    }
    return out;
  }
  if (n.IsScalar()) {  // "DE AD BE EF" or "DEADBEEF"
    std::string hex;
    for (char c : n.Scalar())
      if (!std::isspace(static_cast<unsigned char>(c))) hex.push_back(c);
    if (hex.size() % 2 != 0) return core::Errorf("memory file: {}: odd number of hex digits", where);
    for (size_t i = 0; i < hex.size(); i += 2) {
      uint8_t b = 0;
      auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, b, 16);
      // The end test catches a pair such as "4G", where the conversion succeeds but stops after
      // the 4.
      if (ec != std::errc{} || end != hex.data() + i + 2)
        return core::Errorf("memory file: {}: {:?} is not hex bytes", where, n.Scalar());
      out.push_back(b);
    }
    return out;
  }
  return core::Errorf("memory file: {}: expected a list of bytes or a hex text", where);
}

core::Error applySizes(const YAML::Node& sizes, Memory& mem) {
  if (!sizes.IsMap()) return core::New("memory file: sizes: expected a map");
  for (const auto& kv : sizes) {
    std::string name = lower(kv.first.Scalar());
    // The limit is 1048576, counted in bytes for byte areas and in elements for "c" and "t".
    auto n = scalar(kv.second, 1 << 20, "sizes." + name);
    if (!n) return n.error();
    if (name == "c") {
      mem.ResizeCounters(*n);
    } else if (name == "t") {
      mem.ResizeTimers(*n);
    } else if (auto ref = byteArea(name)) {
      if (auto err = mem.Resize(ref->area, ref->db, *n)) return err;
    } else {
      return core::Errorf("memory file: sizes: unknown area {:?}", name);
    }
  }
  return {};
}

// Collects the runs before storing them, because the size of a new data block is known only after
// the last one. For a new db5 with two bytes at 0 and two at 10, end becomes 12 and bytes 2 to 9
// stay zero. An area that exists is not enlarged, so a run past its end is an error. Runs that
// overlap are written in document order, the later one on top.
core::Error applyBytes(const std::string& name, AreaRef ref, const YAML::Node& data, Memory& mem) {
  if (!data.IsMap()) return core::Errorf("memory file: {}: expected a map of offsets", name);
  std::vector<std::pair<size_t, Bytes>> runs;
  size_t end = 0;
  for (const auto& kv : data) {
    std::string where = name + "." + kv.first.Scalar();
    auto off = scalar(kv.first, 0xFFFFFF, where);
    if (!off) return off.error();
    auto bytes = byteList(kv.second, where);
    if (!bytes) return bytes.error();
    end = std::max<size_t>(end, *off + bytes->size());
    runs.emplace_back(*off, std::move(*bytes));
  }
  // A data block that is neither built in nor sized is as large as its data.
  if (!mem.Find(ref.area, ref.db))
    if (auto err = mem.Resize(ref.area, ref.db, end)) return err;
  for (const auto& [off, bytes] : runs)
    if (auto err = mem.Write(ref.area, ref.db, off, bytes)) return core::Wrapf(err, "memory file: {}: {}", name, err);
  return {};
}

// Counter and timer entries: a value, or a map with "value" and "done".
template <typename Cell>
core::Error applyCells(const std::string& name, const YAML::Node& data, std::vector<Cell>& cells, uint64_t max) {
  if (!data.IsMap()) return core::Errorf("memory file: {}: expected a map of numbers", name);
  for (const auto& kv : data) {
    std::string where = name + "." + kv.first.Scalar();
    // An empty vector has no last index, so 0 stands in to keep the subtraction from wrapping. The
    // empty test below must stay, or index 0 would be accepted with no element behind it.
    auto index = scalar(kv.first, cells.empty() ? 0 : cells.size() - 1, where);
    if (!index || cells.empty()) return core::Errorf("memory file: {}: no such element", where);
    // Each entry replaces the whole cell. A plain 5: 100 sets the value to 100 and the status bit
    // to false.
    Cell cell;
    YAML::Node value = kv.second.IsMap() ? kv.second["value"] : kv.second;
    auto v = scalar(value, max, where);
    if (!v) return v.error();
    cell.value = static_cast<decltype(cell.value)>(*v);
    if (kv.second.IsMap() && kv.second["done"]) {
      try {
        cell.done = kv.second["done"].as<bool>();
      } catch (const YAML::Exception&) {
        return core::Errorf("memory file: {}.done: expected true or false", where);
      }
    }
    cells[*index] = cell;
  }
  return {};
}

}  // namespace

core::Result<Memory> ParseMemory(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return core::Errorf("memory file: {}", e.what());
  }
  Memory mem;
  if (root.IsNull()) return mem;
  if (!root.IsMap()) return core::New("memory file: expected a map of areas at the top");
  if (root["sizes"])
    if (auto err = applySizes(root["sizes"], mem)) return err;
  for (const auto& kv : root) {
    std::string name = lower(kv.first.Scalar());
    if (name == "sizes") continue;
    core::Error err;
    if (kv.second.IsNull()) continue;
    if (name == "c") {
      err = applyCells(name, kv.second, mem.Counters(), 0xFFFF);
    } else if (name == "t") {
      err = applyCells(name, kv.second, mem.Timers(), 0xFFFFFFFF);
    } else if (name == "plc") {
      err = ApplyPlcSection(kv.second, mem.Plc());
    } else if (auto ref = byteArea(name)) {
      err = applyBytes(name, *ref, kv.second, mem);
    } else {
      err = core::Errorf("memory file: unknown area {:?}", name);
    }
    if (err) return err;
  }
  // Checked once every area is sized: the counters live in V memory.
  const size_t vSize = mem.Find(area::kDB, Memory::kVMemoryDB)->size();
  const auto& counters = mem.Plc().readCounters;
  for (size_t i = 0; i < counters.size(); ++i) {
    if (counters[i] + 4 > vSize)
      return core::Errorf("memory file: plc.readCounters.{}: V{}..V{} is beyond V memory ({} bytes)", i, counters[i],
                          counters[i] + 3, vSize);
  }
  return mem;
}

// Reads the file as a whole and puts the path in front of a parse error, as ParseMemory sees only
// the text.
core::Result<Memory> LoadMemoryFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Errorf("memory file: cannot open {}", path);
  std::stringstream ss;
  ss << in.rdbuf();
  auto mem = ParseMemory(ss.str());
  if (!mem) return core::Wrapf(mem.error(), "{}: {}", path, mem.error());
  return mem;
}

}  // namespace plcsim
