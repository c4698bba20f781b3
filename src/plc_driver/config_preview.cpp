/*
 * Shows what a configuration document would lead to without talking to a PLC: the merged devices,
 * the poll period, the failure a tag would meet, and the requests and bytes of one poll. It uses
 * the same decoder, merge and read plan types as named in the code below, so the figures follow
 * the plan's layout. PollCostOf walks that layout step by step and adds up each request, mostly
 * through addMulti.
 */
#include "plc_driver/config_preview.h"

#include <cmath>
#include <map>
#include <memory>
#include <span>

#include "codec/buf2value.h"
#include "models/decode.h"
#include "plc_driver/batch_plan.h"
#include "s7/wire.h"

namespace plc_driver {
namespace {

// TPKT (4 bytes) and COTP data (3) in front of every S7 message.
constexpr int64_t kIsoBytes = 7;

void addMulti(PollCost& cost, std::span<const s7::S7DataItem> batch) {
  ++cost.requests;
  cost.items += batch.size();
  cost.requestBytes += int64_t(s7::kJobHeaderSize) + int64_t(s7::kRequestItemSize) * int64_t(batch.size());
  int64_t reply = kIsoBytes + s7::kReadReplyHeaderSize;
  for (size_t i = 0; i < batch.size(); ++i) {
    const int64_t data = ReplyDataBytes(batch[i]);
    // An item with an odd byte count is followed by one fill byte, except the last. Items of 3, 2
    // and 5 bytes thus take 3 + 1 + 2 + 5 = 11 bytes besides their headers.
    reply += s7::kReadReplyItemHeaderSize + data + (i + 1 < batch.size() ? data % 2 : 0);
  }
  cost.replyBytes += reply;
}

}  // namespace

core::Result<ConfigPreview> PreviewConfig(const core::Context& ctx, std::string_view document) {
  auto decoded = models::DecodeSiemensConfigs(document);
  if (!decoded.ok()) return decoded.error();
  ConfigPreview out;
  auto devices = Models2Devices(ctx, std::move(decoded).value(), &out.refused);
  if (!devices.ok()) return devices.error();
  out.devices = std::move(devices).value();
  return out;
}

int64_t PollPeriodMs(const models::Device& device) {
  const double ms = std::trunc(device.DeviceConfig.Settings.Interval * 1000);
  // Converting NaN, infinity or a number outside int64_t is undefined, so these give 0; the bound
  // lies just below the int64_t maximum. An interval of 0.25 gives 250, one of 0.0005 is cut to 0.
  return std::isfinite(ms) && std::fabs(ms) < 9.2e18 ? static_cast<int64_t>(ms) : 0;
}

core::Error PollFailure(const models::Tag& tag) {
  if (tag.Amount == 0) return core::New(kAmountRequired);
  // Runs the real decoder on as many zero bytes as the tag asks for, so type name, bit index and
  // length are judged by the poll's own rules. A negative amount gives an empty buffer.
  const std::vector<uint8_t> zeros(tag.Amount > 0 ? static_cast<size_t>(tag.Amount) : 0, 0);
  auto value = codec::Buf2TypeValue(codec::ParseDataType(tag.DataType), static_cast<int>(tag.BitIndex),
                                    std::span<const uint8_t>(zeros));
  return value.ok() ? core::Error() : value.error();
}

PollCost PollCostOf(const std::vector<models::Tag>& tags, BlockOptions block, int pduLength, int64_t group) {
  // The poll's tag table is keyed by tag id, as Start builds it.
  auto table = std::make_shared<std::map<std::string, models::Tag>>();
  // Of tags with the same id the last one wins, and only that one is counted.
  for (const auto& t : tags) (*table)[t.ID] = t;
  ReadPlan plan(table, block);
  const ReadPlan::Layout& layout = plan.LayoutFor(pduLength, BatchLimit(group, pduLength));
  const std::span<s7::S7DataItem> items = plan.Items();
  PollCost cost;
  const ReadStep* joined = layout.JoinedStep();
  for (const auto& step : layout.steps) {
    // Compared by address, so the loop must take the steps by reference; a copy would never match.
    if (&step == joined) continue;  // counted with the first range request
    const auto run = items.subspan(step.first, step.count);
    switch (step.kind) {
      case ReadStep::Kind::CounterTimer: {
        // One element of the area's own transport, as the poll asks for it.
        s7::S7DataItem one;
        one.Area = run.front().Area;
        one.WordLen = run.front().Area;
        one.Amount = 1;
        addMulti(cost, std::span<const s7::S7DataItem>(&one, 1));
        break;
      }
      case ReadStep::Kind::AreaRead: {
        const s7::S7DataItem& item = run.front();
        const int64_t bytes = int64_t(item.Amount) * std::max(s7::dataSizeByte(item.WordLen), 1);
        const int64_t chunk = std::max<int64_t>(s7::AreaReadChunkBytes(pduLength), 1);
        // Rounds up: with a chunk of 200, 500 bytes take (500 + 199) / 200 = 3 requests. The lower
        // bound of 1 on the chunk avoids a division by zero.
        const int64_t chunks = (bytes + chunk - 1) / chunk;
        cost.requests += static_cast<uint64_t>(chunks);
        cost.items += static_cast<uint64_t>(chunks);
        cost.requestBytes += chunks * (int64_t(s7::kJobHeaderSize) + int64_t(s7::kRequestItemSize));
        // Headers are paid per chunk, the data once. Each reply has a single item, so no fill
        // bytes arise.
        cost.replyBytes += chunks * (kIsoBytes + s7::kReadReplyHeaderSize + s7::kReadReplyItemHeaderSize) + bytes;
        break;
      }
      case ReadStep::Kind::Multi: addMulti(cost, run); break;
      case ReadStep::Kind::Refused: break;  // never sent
    }
  }
  const std::span<const s7::S7DataItem> pieces = layout.ranges.items;
  for (const auto& step : layout.ranges.steps) {
    const auto run = pieces.subspan(step.first, step.count);
    if (joined && &step == &layout.ranges.steps.front()) {
      // The joined step and the first range step travel as one request. Counting them in one list
      // charges one header and gives the fill bytes between them.
      std::vector<s7::S7DataItem> both(items.begin() + joined->first, items.begin() + joined->first + joined->count);
      both.insert(both.end(), run.begin(), run.end());
      addMulti(cost, both);
    } else {
      addMulti(cost, run);
    }
  }
  return cost;
}

}  // namespace plc_driver
