/*
 * Lays out a device's tags in V memory and derives from that one list what the driver is told,
 * what the simulator holds and which reads a poll should cause. LayoutTags comes first; its
 * TagSpec list then goes to ConfigJson, FillMemory and ReadPlan, which agree on addresses because
 * they share it. No state is kept between calls.
 */
#include "load.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <set>

namespace drvbench {
namespace {

constexpr int kVArea = 132;  // V memory: data block 1

// Bytes a tag takes in memory. A BOOL counts as the whole byte that holds its bit, and every type
// not named here counts as four bytes.
int sizeOf(const std::string& type) {
  if (type == "INT") return 2;
  if (type == "BOOL") return 1;
  return 4;
}

// Most significant byte first, from the low n bytes of v: 0x0102 with n = 2 gives {0x01, 0x02}. n
// may be at most 4.
std::vector<uint8_t> bigEndian(uint32_t v, int n) {
  std::vector<uint8_t> out(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  return out;
}

}  // namespace

// With base 300 and the mix of load A, INTs start at 300, REALs at 380, DWORDs at 480 and bits at
// 580. Ids count from t0000 in every list, so they are unique within one device but repeat across
// devices.
std::vector<TagSpec> LayoutTags(const Mix& mix, int base) {
  std::vector<TagSpec> tags;
  int at = base;
  auto add = [&](const char* type, int count) {
    for (int i = 0; i < count; ++i) {
      tags.push_back({fmt::format("t{:04}", tags.size()), type, at, 0});
      at += sizeOf(type);
    }
  };
  add("INT", mix.ints);
  add("REAL", mix.reals);
  add("DWORD", mix.dwords);
  // Bits 0 to 7 share the first byte; the tenth tag, i = 9, is bit 1 of the second.
  for (int i = 0; i < mix.bools; ++i) tags.push_back({fmt::format("t{:04}", tags.size()), "BOOL", at + i / 8, i % 8});
  return tags;
}

// Text is inserted without JSON escaping, so ids and the table name must not contain quotes or
// backslashes.
std::string ConfigJson(const std::string& table, const std::vector<DeviceSpec>& devices) {
  std::string list;
  for (const auto& d : devices) {
    std::string tags;
    for (const auto& t : d.tags) {
      tags += fmt::format(R"({}{{"id":"{}","area":{},"dataType":"{}","start":{},"bitIndex":{}}})",
                          tags.empty() ? "" : ",", t.id, kVArea, t.type, t.start, t.bit);
    }
    list += fmt::format(
        R"({}{{"id":"{}","device":{{"settings":{{"ip":"127.0.0.1","port":{},"localTsap":"{}","remoteTsap":"0201",)"
        R"("interval":{}}},"tags":[{}]}}}})",
        list.empty() ? "" : ",", d.id, d.port, d.localTsap, d.interval, tags);
  }
  return fmt::format(R"({{"id":"inst","tables":[{{"id":"{}","devices":[{}]}}]}})", table, list);
}

core::Error FillMemory(plcsim::PlcSimulator& sim, const std::vector<TagSpec>& tags) {
  std::set<int> bitBytes;
  for (size_t i = 0; i < tags.size(); ++i) {
    const auto& t = tags[i];
    std::vector<uint8_t> bytes;
    if (t.type == "INT") {
      // The remainder keeps the value below 30000, within a signed 16-bit INT.
      bytes = bigEndian(static_cast<uint32_t>(i * 7 % 30000), 2);
    } else if (t.type == "REAL") {
      bytes = bigEndian(std::bit_cast<uint32_t>(1.25f * static_cast<float>(i) + 0.5f), 4);
    } else if (t.type == "DWORD") {
      bytes = bigEndian(static_cast<uint32_t>(i * 1000003u), 4);
    } else if (bitBytes.insert(t.start).second) {
      bytes = {0xA5};
    }
    // Further bits of a byte that is already written leave nothing to do.
    if (bytes.empty()) continue;
    if (auto err = sim.WriteBytes(plcsim::area::kDB, 1, static_cast<size_t>(t.start), bytes)) return err;
  }
  return {};
}

// Returns copies of the items, batch by batch, in ascending key order.
std::vector<std::vector<s7::S7DataItem>> ReadPlan(const std::vector<TagSpec>& tags, int group) {
  // Keyed like the driver's groups (area, data block, size); the keys sort the same way.
  std::map<std::string, std::vector<s7::S7DataItem>> groups;
  std::set<int> bitBytes;
  for (const auto& t : tags) {
    // Tags that share a byte cause one read of that byte, so 10 bits need two items.
    if (t.type == "BOOL" && !bitBytes.insert(t.start).second) continue;
    const int n = sizeOf(t.type);
    groups[fmt::format("{:x}#1#{}", kVArea, n)].push_back(s7::S7DataItem{.Area = kVArea,
                                                                         .WordLen = s7::S7WLByte,
                                                                         .DBNumber = 1,
                                                                         .Start = t.start * 8,
                                                                         .Amount = n,
                                                                         .Data = s7::Bytes(static_cast<size_t>(n)),
                                                                         .Error = {}});
  }
  std::vector<std::vector<s7::S7DataItem>> plan;
  for (auto& [key, items] : groups) {
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.Start < b.Start; });
    // Steps by group + 1: with group 15, 40 items become batches of 16, 16 and 8.
    for (size_t i = 0; i < items.size(); i += static_cast<size_t>(group) + 1) {
      size_t end = std::min(items.size(), i + static_cast<size_t>(group) + 1);
      plan.emplace_back(items.begin() + static_cast<long>(i), items.begin() + static_cast<long>(end));
    }
  }
  return plan;
}

}  // namespace drvbench
