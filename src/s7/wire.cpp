/*
 * Builds the frames of read and write jobs, measures multi-item reads against the PDU and matches
 * replies to requests. PutJobHeader has to come first because it appends the frame's opening
 * bytes; PutVarSpec then adds one specification for each item counted, and FinishFrame runs after
 * the last byte, when the total length is known. ReadBudget keeps running totals, so a caller asks
 * Fits before Add, which checks nothing itself.
 */
#include "s7/wire.h"

#include <algorithm>

#include "s7/errors.h"

namespace s7 {

// The reference every read and write job carries; the PLC echoes it.
constexpr uint16_t kJobPduRef = 0x0500;

void PutJobHeader(ByteWriter& w, uint8_t function, int itemCount) {
  // The length 0x1F (31) is that of a one-item request, 19 + 12 bytes; FinishFrame overwrites it
  // with the real size.
  const uint8_t tpktCotp[] = {0x03, 0x00, 0x00, 0x1F, 0x02, 0xF0, 0x80};
  w.Append(tpktCotp);
  w.U8(kProtocolId);
  w.U8(kRosctrJob);
  w.U16(0x0000);  // reserved
  w.U16(kJobPduRef);
  // The function and count bytes belong to the parameters: two items give 2 * 12 + 2 = 26.
  w.U16(static_cast<uint32_t>(itemCount * kRequestItemSize + 2));
  w.U16(0x0000);  // data length: writes set it once the data is known
  w.U8(function);
  w.U8(static_cast<uint32_t>(itemCount));
}

void PutVarSpec(ByteWriter& w, const VarSpec& spec) {
  w.U8(0x12);
  // Counts the bytes of the specification after this one: 1 + 1 + 2 + 2 + 1 + 3 = 10.
  w.U8(0x0A);
  w.U8(0x10);
  w.U8(spec.transport);
  w.U16(spec.amount);
  w.U16(spec.db);
  w.U8(spec.area);
  w.U24(spec.address);
}

size_t DataLengthBytes(uint8_t transport, uint16_t lengthField) {
  const bool bytes = transport == 0x03 || transport == 0x07 || transport == 0x09;
  return bytes ? lengthField : lengthField / 8u;
}

int MaxItemsPerRequest(int pduLength) {
  // A PDU of 240 gives (240 - 19) / 12 = 18 items. The clamp still yields 1 when not even one
  // specification fits.
  const int64_t fit = (int64_t(pduLength) - int64_t(kJobHeaderSize)) / int64_t(kRequestItemSize);
  return static_cast<int>(std::clamp<int64_t>(fit, 1, kMaxJobItems));
}

ReadBudget::ReadBudget(int pduLength, int maxItems)
    : pdu_(pduLength), limit_(static_cast<size_t>(std::clamp(maxItems, 1, kMaxJobItems))) {}

int64_t ReadBudget::ReplyRoom() const {
  // The fill byte falls due only when another item follows, so it is charged to the new item.
  const int64_t fill = items_ ? lastData_ % 2 : 0;
  return pdu_ - reply_ - fill - kReadReplyItemHeaderSize;
}

bool ReadBudget::Fits(int64_t dataBytes) const {
  // The first item is accepted whatever its size; FitsAlone tells whether its reply fits.
  if (items_ == 0) return true;
  const int64_t request = int64_t(kJobHeaderSize) + int64_t(kRequestItemSize) * int64_t(items_ + 1);
  return items_ < limit_ && dataBytes <= ReplyRoom() && request <= pdu_;
}

void ReadBudget::Add(int64_t dataBytes) {
  // Items of 3 and 2 bytes: 14 + 4 + 3 = 21, then 21 + 1 + 4 + 2 = 28.
  reply_ += (items_ ? lastData_ % 2 : 0) + kReadReplyItemHeaderSize + dataBytes;
  lastData_ = dataBytes;
  ++items_;
}

void ReadBudget::Clear() {
  items_ = 0;
  reply_ = kReadReplyHeaderSize;
  lastData_ = 0;
}

bool ReadBudget::FitsAlone(int pduLength, int64_t dataBytes) {
  return kReadReplyHeaderSize + kReadReplyItemHeaderSize + dataBytes <= pduLength;
}

void FinishFrame(ByteWriter& w) { w.PutU16At(kTpktLengthAt, static_cast<uint32_t>(w.Size())); }

core::Error VerifyReply(std::span<const uint8_t> request, std::span<const uint8_t> reply) {
  ByteReader req(request), rep(reply);
  auto reqRef = req.U16At(kPduRefAt), repRef = rep.U16At(kPduRefAt);
  if (req.U8At(kProtocolIdAt) != kProtocolId || rep.U8At(kProtocolIdAt) != kProtocolId || !reqRef || !repRef) {
    return {};
  }
  // A reply to another request (a late one after a time-out, say) would be
  // read as this one's data.
  if (*reqRef != *repRef) return NewError(errCliInvalidPlcAnswer);
  // Function codes are compared only between a job and its ack-data reply; for other message types
  // the matching reference is enough.
  if (req.U8At(kRosctrAt) != kRosctrJob || rep.U8At(kRosctrAt) != kRosctrAckData) return {};
  auto reqFn = req.U8At(kJobFunctionAt), repFn = rep.U8At(kAckFunctionAt);
  if (reqFn && repFn && *reqFn != *repFn) return NewError(errCliInvalidPlcAnswer);
  return {};
}

}  // namespace s7
