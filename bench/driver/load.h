#pragma once
// The polled tags of the whole-process benchmarks: their layout in V memory,
// the configuration document the manager pushes, the memory contents behind
// them, and the multi-item reads one poll of them makes.
#include <string>
#include <vector>

#include "plcsim/simulator.h"
#include "s7/client.h"
#include "sdk/core/error.h"

namespace drvbench {

struct TagSpec {
  std::string id;
  std::string type;  // "INT", "REAL", "DWORD" or "BOOL"
  int start = 0;     // V byte address
  int bit = 0;
};

// Tags of one device by type; the bit tags fill whole bytes, eight per byte.
struct Mix {
  int ints = 0;
  int reals = 0;
  int dwords = 0;
  int bools = 0;
  int tags() const { return ints + reals + dwords + bools; }
  int bytes() const { return ints * 2 + (reals + dwords) * 4 + (bools + 7) / 8; }
};

// The tags of `mix` laid out one after another from V byte `base`.
std::vector<TagSpec> LayoutTags(const Mix& mix, int base);

struct DeviceSpec {
  std::string id;
  int port = 0;
  std::string localTsap;  // distinct per endpoint: the port is not part of a connection's identity
  double interval = 1;    // seconds
  std::vector<TagSpec> tags;
};

// The driver configuration document with every device in one table.
std::string ConfigJson(const std::string& table, const std::vector<DeviceSpec>& devices);

// Gives every tag a value that decodes to a finite number (a REAL from
// arbitrary bytes may be NaN, which the driver leaves out of the point).
core::Error FillMemory(plcsim::PlcSimulator& sim, const std::vector<TagSpec>& tags);

// The multi-item read requests a poll of `tags` makes with "s7.group" = group:
// items of one area, data block and size, sorted by address, group + 1 per request.
std::vector<std::vector<s7::S7DataItem>> ReadPlan(const std::vector<TagSpec>& tags, int group);

}  // namespace drvbench
