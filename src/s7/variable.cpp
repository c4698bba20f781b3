// Reads and writes of one variable given in address syntax, one single-item
// request each.
#include "s7/client.h"
#include "s7/errors.h"
#include "s7/wire.h"

namespace s7 {
namespace {

// Request bytes up to the end of the one item (31 bytes).
void putRequest(ByteWriter& w, uint8_t function, const Address& a) {
  PutJobHeader(w, function, 1);
  // Timers and counters are addressed by element number, everything else by bit: byte 10, bit 3
  // goes out as 10 * 8 + 3 = 83.
  const bool element = a.Type == VarType::Timer || a.Type == VarType::Counter;
  PutVarSpec(w,
             VarSpec{static_cast<uint8_t>(a.WordLen()), 1, static_cast<uint16_t>(a.Area == S7AreaDB ? a.DBNumber : 0),
                     static_cast<uint8_t>(a.Area), static_cast<uint32_t>(element ? a.Start : a.Start * 8 + a.Bit)});
}

// Header error word, function, item count and the item's return code.
core::Error checkReply(const ByteReader& r, uint8_t function) {
  // The error word is judged before the item fields are required, so a reply that reports an error
  // and ends there yields the CPU's code, not errIsoInvalidPDU.
  auto errWord = r.U16At(kAckErrorAt);
  if (!errWord) return NewError(errIsoInvalidPDU);
  if (int code = CPUError(*errWord); code != 0) return NewError(code);
  auto fn = r.U8At(kAckFunctionAt), count = r.U8At(kAckItemCountAt), rc = r.U8At(kAckItemsAt);
  if (!fn || !count || !rc) return NewError(errIsoInvalidPDU);
  if (*fn != function || *count != 1) return NewError(errCliInvalidPlcAnswer);
  // 0xFF is the item's success code; any other value is translated by CPUError.
  if (*rc != 0xFF) return NewError(CPUError(*rc));
  return {};
}

// Holds four bytes at most; with more, the leading ones are shifted out. The bytes 0x01 0x02 give
// 0x0102 = 258.
uint32_t bigEndian(std::span<const uint8_t> b) {
  uint32_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

}  // namespace

core::Result<Bytes> ClientImpl::ReadRaw(const Address& a) {
  ByteWriter w;
  w.Reserve(kJobHeaderSize + kRequestItemSize);
  putRequest(w, kFunctionRead, a);
  FinishFrame(w);
  auto ex = send(w.View());
  if (ex.Err) return ex.Err;
  ByteReader r(ex.Reply);
  if (auto err = checkReply(r, kFunctionRead)) return err;
  auto ts = r.U8At(kAckItemsAt + 1);
  auto len = r.U16At(kAckItemsAt + 2);
  if (!ts || !len) return NewError(errIsoInvalidPDU);
  const size_t n = DataLengthBytes(*ts, *len);
  // The length must match the address exactly, neither cut nor padded: transport 0x04 with length
  // 16 means 16 / 8 = 2 bytes, which has to equal ReplyBytes().
  if (n != static_cast<size_t>(a.ReplyBytes())) return NewError(errCliInvalidDataSizeRecvd);
  // The length field is only the reply's claim; the bytes must also be present in the frame.
  auto data = r.SliceAt(kReadDataAt, n);
  if (!data) return NewError(errCliInvalidDataSizeRecvd);
  return Bytes(data->begin(), data->end());
}

core::Error ClientImpl::WriteRaw(const Address& a, std::span<const uint8_t> value) {
  const size_t n = static_cast<size_t>(a.ValueBytes());
  // A value of the wrong size is refused before a request is built, so nothing reaches the PLC.
  if (value.size() != n) return NewError(errCliInvalidParams);
  ByteWriter w;
  w.Reserve(kJobHeaderSize + kRequestItemSize + 4 + n);
  putRequest(w, kFunctionWrite, a);
  // Transport 0x04 gives its length in bits, so two bytes are sent as 16. The two exceptions below
  // match DataLengthBytes: a bit has length 1, and 0x09 carries the plain byte count.
  uint8_t ts = 0x04;
  uint32_t length = static_cast<uint32_t>(n * 8);
  if (a.Type == VarType::Bit) {
    ts = 0x03;
    length = 1;
  } else if (a.Type == VarType::Timer || a.Type == VarType::Counter) {
    ts = 0x09;
    length = static_cast<uint32_t>(n);
  }
  w.U8(0x00);
  w.U8(ts);
  w.U16(length);
  w.Append(value);
  FinishFrame(w);
  // PutJobHeader left this field at zero. It covers the four bytes of item header written above
  // plus the value, so a two-byte value gives 4 + 2 = 6.
  w.PutU16At(kDataLengthAt, static_cast<uint32_t>(4 + n));
  auto ex = send(w.View());
  if (ex.Err) return ex.Err;
  return checkReply(ByteReader(ex.Reply), kFunctionWrite);
}

core::Result<core::Value> ClientImpl::Read(std::string_view variable) {
  auto a = ParseAddress(variable);
  if (!a) return a.error();
  auto raw = ReadRaw(*a);
  if (!raw) return raw.error();
  return DecodeVariable(*a, *raw);
}

core::Value DecodeVariable(const Address& a, std::span<const uint8_t> b) {
  // A length other than ReplyBytes() gives a default Value instead of a partial decode.
  if (b.size() != static_cast<size_t>(a.ReplyBytes())) return core::Value();
  switch (a.Type) {
    // Only the lowest bit of the byte counts.
    case VarType::Bit: return core::Value((b[0] & 1) != 0);
    case VarType::Byte: return core::Value(b[0]);
    case VarType::Word: return core::Value(static_cast<uint16_t>(bigEndian(b)));
    case VarType::DWord: return core::Value(bigEndian(b));
    // The cast brings in the sign: 0xFFFF reads as -1 here and as 65535 for Word.
    case VarType::AnalogWord: return core::Value(static_cast<int16_t>(bigEndian(b)));
    // Timers and counters: the value after the status byte.
    case VarType::Timer: return core::Value(bigEndian(b.subspan(1, 4)));
    case VarType::Counter: return core::Value(static_cast<uint16_t>(bigEndian(b.subspan(1, 2))));
  }
  return core::Value();
}

}  // namespace s7
