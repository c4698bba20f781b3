// Multi-item reads and writes: up to 20 variables in one request.
#include <fmt/format.h>

#include <algorithm>

#include "s7/client.h"
#include "s7/errors.h"
#include "s7/wire.h"
#include "s7/write_jobs.h"

namespace s7 {
namespace {

// The shortest reply with an item: header, function, count and one return code.
constexpr size_t kMinReplySize = kAckItemsAt + 1;

// A write names the item's DB number whatever its area, a read only for DB.
void putItem(ByteWriter& w, const S7DataItem& item, bool dbAlways) {
  PutVarSpec(w, VarSpec{static_cast<uint8_t>(item.WordLen), static_cast<uint16_t>(item.Amount),
                        static_cast<uint16_t>(dbAlways || (item.Area & 0xFF) == S7AreaDB ? item.DBNumber : 0),
                        static_cast<uint8_t>(item.Area), static_cast<uint32_t>(item.Start)});
}

core::Error checkCount(std::span<S7DataItem> items, int count) {
  if (count > kMaxJobItems) return NewError(errCliTooManyItems);
  if (count < 0 || static_cast<size_t>(count) > items.size()) return NewError(errCliInvalidParams);
  return {};
}

// Moves the walk on; a position past the end makes the next read fail, so a
// last item may lack its fill byte.
void skipTo(ByteReader& r, size_t pos) { r.Seek(std::min(pos, r.Size())); }

// The bytes in decimal, "[3 0 0 37 ...]", ended with a line break: without
// one the next log line on stdout would start mid-line and no longer parse.
std::string decimalDump(std::span<const uint8_t> frame) {
  std::string dump = "[";
  for (size_t i = 0; i < frame.size(); ++i) {
    if (i > 0) dump += ' ';
    dump += std::to_string(frame[i]);
  }
  dump += "]\n";
  return dump;
}

}  // namespace

ReadMultiResult ClientImpl::readMulti(std::span<S7DataItem> items, int itemsCount, bool sized) {
  if (auto err = checkCount(items, itemsCount)) return {{}, {}, err};
  const auto count = static_cast<size_t>(itemsCount);
  ByteWriter w;
  w.Reserve(kJobHeaderSize + kRequestItemSize * count);
  PutJobHeader(w, kFunctionRead, itemsCount);
  for (size_t i = 0; i < count; ++i) putItem(w, items[i], false);
  // Only the request is measured against the PDU; the reply is the caller's concern.
  if (int64_t(pduLength()) < static_cast<int64_t>(w.Size())) return {{}, {}, NewError(errCliSizeOverPDU)};
  FinishFrame(w);
  Bytes request = std::move(w).Take();

  auto ex = send(request);
  if (ex.Err) return {std::move(request), {}, ex.Err};
  ReadMultiResult res{std::move(request), std::move(ex.Reply), {}};
  ByteReader r(res.Reply);
  auto fail = [&res](core::Error err) {
    res.Err = std::move(err);
    return std::move(res);
  };
  auto errWord = r.U16At(kAckErrorAt);
  auto replyCount = r.U8At(kAckItemCountAt);
  if (r.Size() < kMinReplySize || !errWord || !replyCount) return fail(NewError(errIsoInvalidPDU));
  if (int code = CPUError(*errWord); code != 0) return fail(NewError(code));
  if (*replyCount != itemsCount) return fail(NewError(errCliInvalidPlcAnswer));
  if (count == 0) return res;

  // Every reply length is compared with the amount of the last requested
  // item, in the bytes a PLC answers for it: words, double words and the
  // 200 family's counters and timers are more than a byte an element.
  const S7DataItem& lastItem = items[count - 1];
  const int64_t reqAmount = int64_t(lastItem.Amount & 0xFFFF) * replyElementSize(lastItem.WordLen & 0xFF);
  r.Seek(kAckItemsAt);
  for (size_t j = 0; j < count; ++j) {
    S7DataItem& item = items[j];
    const size_t at = r.Pos();
    auto rc = r.U8();
    if (!rc) return fail(NewError(errIsoInvalidPDU));
    if (*rc != 0xFF) {
      item.Error = ErrorText(ItemError(*rc));
      skipTo(r, at + 4);
      continue;
    }
    auto ts = r.U8();
    auto len = r.U16();
    if (!ts || !len) return fail(NewError(errIsoInvalidPDU));
    const size_t l = DataLengthBytes(*ts, *len);
    const int64_t want = sized ? int64_t(item.Amount & 0xFFFF) * replyElementSize(item.WordLen & 0xFF) : reqAmount;
    if (static_cast<int64_t>(l) != want) return fail(ErrAmountMismatch());
    auto data = r.Slice(l);
    if (!data) return fail(NewError(errIsoInvalidPDU));
    const size_t n = std::min(l, item.Data.size());
    std::copy_n(data->begin(), n, item.Data.begin());
    item.Error.clear();
    // Odd lengths are followed by a fill byte.
    if (l % 2 == 1) skipTo(r, r.Pos() + 1);
  }
  return res;
}

core::Error ClientImpl::AGWriteMulti(std::span<S7DataItem> items, int itemsCount) {
  if (auto err = checkCount(items, itemsCount)) return err;
  const auto count = static_cast<size_t>(itemsCount);
  // Size the request before building it so that absurd amounts cost nothing.
  int64_t dataLen = 0;
  for (size_t i = 0; i < count; ++i) {
    if (items[i].Amount < 0) return NewError(errCliInvalidParams);
    dataLen += WriteItemBytes(items[i]);
  }
  const int64_t total = WriteJobBytes(count, dataLen);
  if (pduLength() < total) return NewError(errCliSizeOverPDU);

  ByteWriter w;
  w.Reserve(static_cast<size_t>(total));
  PutJobHeader(w, kFunctionWrite, itemsCount);
  for (size_t i = 0; i < count; ++i) putItem(w, items[i], true);
  for (size_t i = 0; i < count; ++i) {
    const S7DataItem& item = items[i];
    const WriteShape s = WriteShapeOf(item);
    const auto n = static_cast<size_t>(s.bytes);
    w.U8(0x00);
    w.U8(s.transport);
    w.U16(s.lengthField);
    const size_t have = std::min(n, item.Data.size());
    w.Append(std::span<const uint8_t>(item.Data).first(have));
    w.Zeros(n - have + (n % 2));
  }
  FinishFrame(w);
  w.PutU16At(kDataLengthAt, static_cast<uint32_t>(dataLen));
  const Bytes& request = w.View();

  handler_->Trace(decimalDump(request));

  auto ex = send(request);
  if (ex.Err) return ex.Err;
  ByteReader r(ex.Reply);
  // Each part of the reply is checked for presence before it is read. The
  // header error comes first: a refused job may carry no return codes.
  auto errWord = r.U16At(kAckErrorAt);
  if (!errWord) return NewError(errIsoInvalidPDU);
  if (int code = CPUError(*errWord); code != 0) return NewError(code);
  auto replyCount = r.U8At(kAckItemCountAt);
  if (!replyCount) return NewError(errIsoInvalidPDU);
  if (*replyCount != itemsCount) return NewError(errCliInvalidPlcAnswer);
  auto codes = r.SliceAt(kAckItemsAt, count);
  if (r.Size() < kMinReplySize || !codes) return NewError(errIsoInvalidPDU);
  for (size_t k = 0; k < count; ++k) {
    const uint8_t rc = (*codes)[k];
    items[k].Error = rc == 0xFF ? std::string() : ErrorText(ItemError(rc));
  }
  return {};
}

}  // namespace s7
