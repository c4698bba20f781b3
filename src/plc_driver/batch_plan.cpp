#include "plc_driver/batch_plan.h"

#include <algorithm>

namespace plc_driver {
namespace {

constexpr int kMaxVars = 20;
// Request: TPKT, COTP and S7 header with the read parameter (19 bytes), then
// 12 bytes per item; measured as the client measures it.
constexpr int64_t kRequestHeader = 19;
constexpr int64_t kRequestItem = 12;

}  // namespace

int MaxItemsPerRequest(int pduLength) {
  const int64_t fit = (int64_t(pduLength) - kRequestHeader) / kRequestItem;
  return static_cast<int>(std::clamp<int64_t>(fit, 1, kMaxVars));
}

int BatchLimit(int64_t group, int pduLength) {
  // No request holds more than kMaxVars items: clamping first keeps the
  // largest configurable group from overflowing.
  const int64_t wanted = group < 0 ? 1 : std::min<int64_t>(group, kMaxVars) + 1;
  return static_cast<int>(std::min<int64_t>(wanted, MaxItemsPerRequest(pduLength)));
}

int64_t ReplyDataBytes(const s7::S7DataItem& item) {
  if ((item.WordLen & 0xFF) == s7::S7WLBit) return 1;
  return int64_t(item.Amount & 0xFFFF) * s7::replyElementSize(item.WordLen & 0xFF);
}

std::vector<PlannedRead> PlanBatches(std::span<const s7::S7DataItem* const> items, int pduLength, int maxItems) {
  std::vector<PlannedRead> out;
  const int64_t pdu = pduLength;
  const size_t limit = static_cast<size_t>(std::clamp(maxItems, 1, kMaxVars));
  PlannedRead batch;
  int64_t reply = kReplyHeader;  // without a fill byte after the batch's last item
  int64_t lastData = 0;
  auto flush = [&] {
    if (!batch.items.empty()) out.push_back(std::move(batch));
    batch = PlannedRead{};
    reply = kReplyHeader;
    lastData = 0;
  };
  for (size_t i = 0; i < items.size(); ++i) {
    const int64_t data = ReplyDataBytes(*items[i]);
    if (kReplyHeader + kReplyItemHeader + data > pdu) {
      flush();
      out.push_back(PlannedRead{true, {i}});
      continue;
    }
    const int64_t grown = reply + (lastData % 2) + kReplyItemHeader + data;
    const int64_t request = kRequestHeader + kRequestItem * int64_t(batch.items.size() + 1);
    if (!batch.items.empty() && (batch.items.size() >= limit || grown > pdu || request > pdu)) flush();
    reply += (batch.items.empty() ? 0 : lastData % 2) + kReplyItemHeader + data;
    lastData = data;
    batch.items.push_back(i);
  }
  flush();
  return out;
}

}  // namespace plc_driver
