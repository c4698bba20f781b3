#include "plc_driver/write_item.h"

#include <fmt/format.h>

#include <algorithm>

#include "codec/value2byte.h"
#include "plc_driver/areas.h"
#include "plc_driver/device.h"
#include "sdk/core/format.h"

namespace plc_driver {
namespace {

// Why the op cannot be written as asked, before its value is looked at.
core::Error shapeError(codec::DataType type, const models::Op& op) {
  const codec::DataTypeInfo& info = codec::Info(type);
  if (type == codec::DataType::Bool) {
    // The analog areas and the counters and timers have no single bits to write.
    if (op.WordLen == s7::S7WLWord) return core::New("AI/AQ按字写入,不能写入单个位");
    if (counterOrTimer(op.Area)) return core::New("计数器和定时器不能按位写入");
    if (!op.BitIndex.InByte()) return core::Errorf("BOOL位索引{}超出范围0-7", op.BitIndex.Shown());
  }
  if (op.WordLen == s7::S7WLWord && op.Amount % 2 != 0) return core::New("AI/AQ按字写入,字节数必须为偶数");
  if (const char* refused = counterTimerAmountError(op.Area, op.Amount)) return core::New(refused);
  // A fixed-size value fills exactly its bytes: more would write zeros over
  // the neighbours, fewer only part of the value.
  if (info.size > 0 && op.Amount != info.size) {
    return core::Errorf("{}的字节长度应为{},不是{}", info.name, info.size, op.Amount);
  }
  return {};
}

// A counter or timer is written as one element of its own transport, with
// its whole value: the op's bytes are the value's low bytes, as a poll reads
// them.
void toCounterOrTimer(s7::S7DataItem& item, const models::Op& op) {
  const size_t width = op.Area == s7::S7AreaCT ? 2 : 4;
  core::Bytes value(width, 0);
  const size_t n = std::min(item.Data.size(), width);
  std::copy_n(item.Data.begin(), n, value.end() - static_cast<std::ptrdiff_t>(n));
  item.WordLen = static_cast<int>(op.Area);
  item.Amount = 1;
  item.Data = std::move(value);
}

}  // namespace

core::Result<s7::S7DataItem> WriteItemOf(codec::DataType type, const models::Op& op) {
  if (auto err = shapeError(type, op)) return err;
  auto bytes = codec::EncodeValue(type, op.DataType, op.Value);
  if (!bytes.ok()) return bytes.error();
  // A text fills its bytes, zeros after it; one longer than them would lose
  // its end.
  if (static_cast<int64_t>(bytes->size()) > op.Amount) {
    return core::Errorf("{}的值有{}个字节,超出字节长度{}", codec::Info(type).name, bytes->size(), op.Amount);
  }
  s7::S7DataItem item;
  item.Area = static_cast<int>(op.Area);
  item.DBNumber = static_cast<int>(op.DBNumber);
  item.Error = op.Err;
  if (type == codec::DataType::Bool) {
    item.WordLen = s7::S7WLBit;
    item.Start = static_cast<int>(op.Start * 8 + *op.BitIndex.InByte());
    item.Amount = 1;
    item.Data = {static_cast<uint8_t>(bytes->front() != 0 ? 1 : 0)};
    return item;
  }
  item.WordLen = static_cast<int>(op.WordLen);
  item.Start = static_cast<int>(itemAddress(op.Area, op.Start));
  // The analog areas go by words: the byte count becomes a word count.
  item.Amount = static_cast<int>(op.WordLen == s7::S7WLWord ? op.Amount / 2 : op.Amount);
  item.Data = std::move(bytes).value();
  if (counterOrTimer(op.Area)) toCounterOrTimer(item, op);
  return item;
}

}  // namespace plc_driver
