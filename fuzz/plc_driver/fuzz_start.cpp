// A start request's configuration as the driver takes it: the link's reading
// of the instance (table lookup, debug flag, group id), the driver's decoding
// and device merge, and each merged device's tags compiled into the read plan
// its polls use, laid out for a PDU and batch limit. The document is the
// input up to the first NUL byte; the bytes after it choose the PDU, the
// batch limit and the block read settings, which come from elsewhere.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/debug_logger.h"
#include "models/decode.h"
#include "sdk/entity/json.h"
#include "plc_driver/batch_plan.h"
#include "plc_driver/device.h"
#include "plc_driver/read_plan.h"

namespace {

void checkLayout(plc_driver::ReadPlan& plan, int pdu, int limit) {
  auto& layout = plan.LayoutFor(pdu, limit);
  const size_t items = plan.Items().size();
  size_t covered = 0;
  for (const auto& step : layout.steps) {
    if (step.count == 0 || size_t{step.first} + step.count > items) __builtin_trap();
    if (step.kind == plc_driver::ReadStep::Kind::Multi && step.count > static_cast<size_t>(limit)) __builtin_trap();
    covered += step.count;
  }
  // Every item is read exactly once per poll.
  if (covered != items) __builtin_trap();
  const auto& ri = layout.ranges;
  if (ri.owner.size() != ri.items.size() || ri.offset.size() != ri.items.size()) __builtin_trap();
  for (const auto& step : ri.steps) {
    if (step.count == 0 || size_t{step.first} + step.count > ri.items.size()) __builtin_trap();
  }
  plan.Reset(layout);
  plan.Gather(layout);
  size_t rangeTag = 0;
  for (const auto& t : plan.Tags()) {
    const size_t at = t.item >= 0 ? 0 : rangeTag++;
    const auto bytes = plan.Bytes(t);
    if (t.item < 0 && bytes.size() != static_cast<size_t>(t.tag->Amount)) __builtin_trap();
    (void)plan.Failure(layout, at, t);
    (void)plan.ItemOf(layout, at, t);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::InitDebugLogger();
  const auto* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  const size_t docLen = nul ? static_cast<size_t>(nul - data) : size;
  std::string_view doc(reinterpret_cast<const char*>(data), docLen);
  FuzzedDataProvider knobs(data + docLen, size - docLen);
  const int pdu = knobs.ConsumeIntegralInRange<int>(0, 1000);
  const int64_t group = knobs.ConsumeIntegral<int64_t>();
  plc_driver::BlockOptions block;
  block.enabled = knobs.ConsumeBool();
  block.gap = knobs.ConsumeIntegral<int64_t>();

  (void)entity::DecodeInstance(doc);
  auto cfg = models::DecodeSiemensConfigs(doc);
  if (!cfg.ok()) return 0;
  auto devices = plc_driver::Models2Devices(core::Context(), std::move(cfg).value());
  if (!devices.ok()) return 0;
  for (const auto& d : *devices) {
    // The tag table of a device, keyed by tag id as the poll job keeps it.
    auto tags = std::make_shared<std::map<std::string, models::Tag>>();
    for (const auto& t : d.DeviceConfig.Tags) (*tags)[t.ID] = t;
    plc_driver::ReadPlan plan(tags, block);
    const int limit = plc_driver::BatchLimit(group, pdu);
    checkLayout(plan, pdu, limit);
    checkLayout(plan, 240, plc_driver::BatchLimit(15, 240));
  }
  return 0;
}
