#pragma once
// The status page's JSON documents. Every text from the configuration or the
// PLC goes through the platform JSON writer, so the page only ever receives
// escaped strings; the page itself puts them in the DOM as text.
#include <cstdint>
#include <string>
#include <vector>

#include "sdk/runtime/metrics.h"
#include "sdk/runtime/status/board.h"

namespace runtime::status {

struct ProcessView {
  double uptimeSeconds = 0;
  std::string version;
  uint64_t residentBytes = 0;
  uint64_t threads = 0;
};

// The process figures as /metrics reads them from /proc.
ProcessView ReadProcess(const Metrics& metrics);

// /api/status: one entry per device (in table, device order), the bus, the
// link and the process. `now` is unix seconds, for the page's "ago" texts.
std::string StatusJson(const std::vector<DeviceView>& devices, const BusMetrics::Totals& bus,
                       const std::string& busProblem, const LinkMetrics::Snapshot& link, const ProcessView& process,
                       double now);
// /api/device: the device with its tags; values and histories only while
// watched (tags without samples carry nulls).
std::string DeviceJson(const DeviceView& device, double now);

}  // namespace runtime::status
