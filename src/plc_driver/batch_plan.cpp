/*
 * Plans reads in one pass: each item's reply size is charged to a budget, and a batch is closed
 * when the next item no longer fits.
 */
#include "plc_driver/batch_plan.h"

#include <algorithm>

namespace plc_driver {
int BatchLimit(int64_t group, int pduLength) {
  // No request holds more than kMaxJobItems items: clamping first keeps the
  // largest configurable group from overflowing.
  const int64_t wanted = group < 0 ? 1 : std::min<int64_t>(group, s7::kMaxJobItems) + 1;
  // The PDU may lower the limit further: group 0 asks for one item, group 19 for at most 20.
  return static_cast<int>(std::min<int64_t>(wanted, s7::MaxItemsPerRequest(pduLength)));
}

int64_t ReplyDataBytes(const s7::S7DataItem& item) {
  // A bit item is counted as one byte whatever its Amount says.
  if ((item.WordLen & 0xFF) == s7::S7WLBit) return 1;
  return int64_t(item.Amount & 0xFFFF) * s7::replyElementSize(item.WordLen & 0xFF);
}

std::vector<PlannedRead> PlanBatches(std::span<const s7::S7DataItem* const> items, int pduLength, int maxItems) {
  std::vector<PlannedRead> out;
  s7::ReadBudget budget(pduLength, maxItems);
  PlannedRead batch;
  auto flush = [&] {
    if (!batch.items.empty()) out.push_back(std::move(batch));
    batch = PlannedRead{};
    budget.Clear();
  };
  for (size_t i = 0; i < items.size(); ++i) {
    const int64_t data = ReplyDataBytes(*items[i]);
    if (!s7::ReadBudget::FitsAlone(pduLength, data)) {
      // Closing the open batch first keeps the plan in request order.
      flush();
      out.push_back(PlannedRead{true, {i}});
      continue;
    }
    if (!budget.Fits(data)) flush();
    budget.Add(data);
    batch.items.push_back(i);
  }
  flush();
  return out;
}

}  // namespace plc_driver
