#include "plc_driver/write_convert.h"

#include "s7/errors.h"
#include "sdk/core/format.h"
#include "sdk/logger/logger.h"
#include "plc_driver/records_format.h"
#include "codec/value2byte.h"

namespace plc_driver {
namespace {

// A failed exchange of the bit write's read, with the usual text.
class BitReadExchangeFailure final : public core::ErrorImpl {
 public:
  explicit BitReadExchangeFailure(core::Error cause)
      : cause_(std::move(cause)), message_(fmt::format("写入类型转换失败:BOOL类型读取失败:{}", cause_)) {}
  const std::string& Message() const override { return message_; }
  const core::Error& Cause() const override { return cause_; }

 private:
  core::Error cause_;
  std::string message_;
};

// The bit is parsed before anything is read, so a bad value costs no request.
core::Result<core::Bytes> bitWrite(const core::Context& ctx, bool on, s7::Client& client, const models::Op& op) {
  s7::S7DataItem item;
  item.Area = static_cast<int>(op.Area);
  item.WordLen = static_cast<int>(op.WordLen);
  item.DBNumber = static_cast<int>(op.DBNumber);
  // The read half of a bit write addresses its byte by bit in every area.
  item.Start = static_cast<int>(op.Start * 8);
  item.Amount = static_cast<int>(op.Amount);
  item.Data.assign(op.Amount > 0 ? static_cast<size_t>(op.Amount) : 0, 0);
  item.Error = op.Err;
  auto log = logger::WithContext(ctx);
  log.Debugf("执行指令,拼接BOOL item={}", FormatItem(item));

  auto res = client.AGReadMulti(std::span<s7::S7DataItem>(&item, 1), 1);
  if (!s7::IsSuccess(res.Err)) return core::Error(std::make_shared<BitReadExchangeFailure>(res.Err));
  if (!item.Error.empty()) return core::Errorf("写入类型转换失败:BOOL类型读取失败:{}", item.Error);
  // Without an amount there is no byte to merge the bit into.
  if (item.Data.empty()) return core::New("写入类型转换失败:BOOL类型读取失败:字节长度为0");
  log.Debugf("执行指令读取BOOL值成功:{}", core::FormatV(core::Value(item.Data)));

  core::Bytes out{codec::MergeBit(item.Data[0], op.BitIndex, on)};
  log.Debugf("执行指令读取BOOL值读取数据后转换成功:{}", core::FormatV(core::Value(out)));
  return out;
}

core::Result<core::Bytes> convert(const core::Context& ctx, codec::DataType type, const std::string& name,
                                  const core::Value& value, s7::Client& client, const models::Op& op) {
  auto bytes = codec::EncodeValue(type, name, value);
  if (!bytes.ok() || type != codec::DataType::Bool) return bytes;
  return bitWrite(ctx, bytes->front() != 0, client, op);
}

}  // namespace

bool IsBitReadExchangeFailure(const core::Error& err) { return core::As<BitReadExchangeFailure>(err) != nullptr; }

core::Result<core::Bytes> WriteTypeConvert(const core::Context& ctx, codec::DataType type, const core::Value& value,
                                           s7::Client& client, const models::Op& op) {
  return convert(ctx, type, op.DataType, value, client, op);
}

core::Result<core::Bytes> WriteTypeConvert(const core::Context& ctx, const std::string& typeName,
                                           const core::Value& value, s7::Client& client, const models::Op& op) {
  return convert(ctx, codec::ParseDataType(typeName), typeName, value, client, op);
}

}  // namespace plc_driver
