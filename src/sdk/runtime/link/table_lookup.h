#pragma once
// Device-to-table lookup rebuilt from every driver configuration: which table
// lists a device, and whether more than one does. Publication resolves the
// table of a point without a table id through it.
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sdk/core/concurrent_map.h"

namespace runtime {

class TableLookup {
 public:
  enum class Status { Found, NotFound, Several };

  struct Match {
    Status status = Status::NotFound;
    std::string table;  // set when Found
  };

  // (table id, device ids) in document order.
  using Tables = std::vector<std::pair<std::string, std::vector<std::string>>>;

  // Replaces both maps with the content of one configuration. A device listed
  // by several tables keeps all of them in its set and the last one as its
  // table.
  void Replace(const Tables& tables);
  void Clear();

  // The table of a device: NotFound when no table lists it, Several when more
  // than one does, else Found with the table id.
  Match Find(const std::string& deviceId) const;

  // The last table listing the device (`cacheConfig`) and the set of all of
  // them (`cacheConfigNum`).
  std::optional<std::string> Table(const std::string& deviceId) const;
  std::optional<std::set<std::string>> TableSet(const std::string& deviceId) const;

 private:
  // Both views live in one entry so that a reader never pairs the table of
  // one configuration with the set of another.
  struct Entry {
    std::string table;
    std::set<std::string> tables;
  };
  core::ConcurrentMap<std::string, Entry> entries_;
};

}  // namespace runtime
