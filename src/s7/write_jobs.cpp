#include "s7/write_jobs.h"

#include <algorithm>

#include "s7/wire.h"

namespace s7 {

WriteShape WriteShapeOf(const S7DataItem& item) {
  const int64_t amount = item.Amount;
  switch (item.WordLen) {
    case S7WLBit: return {0x03, static_cast<uint32_t>(amount), amount};
    case S7WLTimer: return {0x09, static_cast<uint32_t>(amount * 2), amount * 2};
    // The 200 family takes a counter's 16-bit value and a timer's 32-bit
    // value as an octet string, without the status byte a read returns.
    case S7WLCounter: return {0x09, static_cast<uint32_t>(amount * 2), amount * 2};
    case S7WLTimer200: return {0x09, static_cast<uint32_t>(amount * 4), amount * 4};
    default: {
      // Amount counts elements: a word item carries two bytes an element.
      const int64_t n = amount * std::max(dataSizeByte(item.WordLen), 1);
      return {0x04, static_cast<uint32_t>(n * 8), n};
    }
  }
}

int64_t WriteItemBytes(const S7DataItem& item) {
  const int64_t n = WriteShapeOf(item).bytes;
  return 4 + n + n % 2;
}

int64_t WriteJobBytes(size_t itemCount, int64_t dataBytes) {
  return static_cast<int64_t>(kJobHeaderSize + kRequestItemSize * itemCount) + dataBytes;
}

WriteJobs PlanWriteJobs(std::span<const S7DataItem> items, int pduLength) {
  WriteJobs jobs;
  size_t count = 0;
  int64_t data = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const int64_t bytes = WriteItemBytes(items[i]);
    if (WriteJobBytes(1, bytes) > pduLength) {
      jobs.counts.clear();
      jobs.tooLarge = i;
      return jobs;
    }
    if (count > 0 && (count == static_cast<size_t>(kMaxJobItems) || WriteJobBytes(count + 1, data + bytes) > pduLength)) {
      jobs.counts.push_back(count);
      count = 0;
      data = 0;
    }
    ++count;
    data += bytes;
  }
  if (count > 0) jobs.counts.push_back(count);
  return jobs;
}

}  // namespace s7
