/*
 * Indexes devices by id to tell which tables list them. Replace builds a complete map before
 * swapping it in, and each query loads one entry and decides from that alone.
 */
#include "sdk/runtime/link/table_lookup.h"

#include <unordered_map>

namespace runtime {

void TableLookup::Replace(const Tables& tables) {
  std::unordered_map<std::string, Entry> next;
  for (const auto& [table, devices] : tables) {
    for (const auto& device : devices) {
      Entry& e = next[device];
      e.tables.insert(table);
      // The last table wins: when A and then B list d1, its table is B and its set holds both, so
      // Find reports Several.
      e.table = table;
    }
  }
  // Swapped whole: a reader sees the old or the new configuration, and never
  // misses a device that both list.
  entries_.Replace(std::move(next));
}

void TableLookup::Clear() { entries_.Clear(); }

TableLookup::Match TableLookup::Find(const std::string& deviceId) const {
  auto e = entries_.Load(deviceId);
  if (!e) return {Status::NotFound, {}};
  // A table listing the device twice counts once in the set.
  if (e->tables.size() > 1) return {Status::Several, {}};
  return {Status::Found, e->table};
}

std::optional<std::string> TableLookup::Table(const std::string& deviceId) const {
  auto e = entries_.Load(deviceId);
  if (!e) return std::nullopt;
  return e->table;
}

std::optional<std::set<std::string>> TableLookup::TableSet(const std::string& deviceId) const {
  auto e = entries_.Load(deviceId);
  if (!e) return std::nullopt;
  return e->tables;
}

}  // namespace runtime
