#pragma once
// A configuration worked out without a PLC, by the code the driver runs on
// it: what the merge keeps and refuses per device, and what one poll of a
// device sends for a PDU length and block options. For commissioning tools
// that check a configuration before the manager sends it.
#include <cstdint>
#include <string_view>
#include <vector>

#include "models/models.h"
#include "plc_driver/device.h"
#include "plc_driver/read_plan.h"
#include "sdk/core/context.h"
#include "sdk/core/error.h"
#include "sdk/core/result.h"

namespace plc_driver {

struct ConfigPreview {
  std::vector<models::Device> devices;  // as merged: their tags are the ones kept
  std::vector<RefusedTag> refused;      // with the reason the merge logged; no tag: the whole device
};

// Decodes and merges a configuration document as Start does, and fails where
// Start refuses the document. The merge logs through `ctx` as it does there.
core::Result<ConfigPreview> PreviewConfig(const core::Context& ctx, std::string_view document);

// The poll period of a device in whole milliseconds; 0 or less: the driver
// schedules no poll for it.
int64_t PollPeriodMs(const models::Device& device);

// Why every poll of a kept tag fails, or null when it need not: no byte count
// (the merge's complaint), or bytes no value can be made of (its type or bit
// index, as the poll decodes them).
core::Error PollFailure(const models::Tag& tag);

// What one poll of a device's tags sends when every item is answered.
struct PollCost {
  uint64_t items = 0;        // items requested
  uint64_t requests = 0;     // read jobs sent
  int64_t requestBytes = 0;  // frames as sent, TPKT header included
  int64_t replyBytes = 0;    // frames as answered, TPKT header included
};
// The device's tags read over a connection granted `pduLength` under the
// configured "s7.group", planned as the poll plans them.
PollCost PollCostOf(const std::vector<models::Tag>& tags, BlockOptions block, int pduLength, int64_t group);

}  // namespace plc_driver
