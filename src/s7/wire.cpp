#include "s7/wire.h"

#include "s7/errors.h"

namespace s7 {

// The reference every read and write job carries; the PLC echoes it.
constexpr uint16_t kJobPduRef = 0x0500;

void PutJobHeader(ByteWriter& w, uint8_t function, int itemCount) {
  const uint8_t tpktCotp[] = {0x03, 0x00, 0x00, 0x1F, 0x02, 0xF0, 0x80};
  w.Append(tpktCotp);
  w.U8(kProtocolId);
  w.U8(kRosctrJob);
  w.U16(0x0000);  // reserved
  w.U16(kJobPduRef);
  w.U16(static_cast<uint32_t>(itemCount * kRequestItemSize + 2));
  w.U16(0x0000);  // data length: writes set it once the data is known
  w.U8(function);
  w.U8(static_cast<uint32_t>(itemCount));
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
  if (req.U8At(kRosctrAt) != kRosctrJob || rep.U8At(kRosctrAt) != kRosctrAckData) return {};
  auto reqFn = req.U8At(kJobFunctionAt), repFn = rep.U8At(kAckFunctionAt);
  if (reqFn && repFn && *reqFn != *repFn) return NewError(errCliInvalidPlcAnswer);
  return {};
}

}  // namespace s7
