// System status lists (SZL) and the records read from them.
#include <algorithm>

#include "s7/client.h"
#include "s7/errors.h"
#include "s7/telegrams.h"
#include "s7/wire.h"

namespace s7 {
namespace {

// A list never needs more: bounds a PLC that keeps announcing fragments.
constexpr size_t kMaxSzlBytes = 64 * 1024;
constexpr int kMaxFragments = 512;
constexpr uint16_t kSzlPduRef = 0x0001;
// Request: the list's id and index in the data part.
constexpr size_t kSzlIdAt = 29;
constexpr size_t kSzlIndexAt = 31;
// Reply, first fragment: the list header ahead of the records.
constexpr size_t kSzlHeaderSize = 8;
constexpr size_t kSzlRecordLengthAt = kUserDataAt + 4;  // in words
constexpr size_t kSzlRecordCountAt = kUserDataAt + 6;

std::string text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Fields of a record whose size the caller has checked: the defaults are never taken.
uint8_t u8(const ByteReader& d, size_t at) { return d.U8At(at).value_or(0); }
uint16_t u16(const ByteReader& d, size_t at) { return d.U16At(at).value_or(0); }
std::span<const uint8_t> bytes(const ByteReader& d, size_t at, size_t n) {
  return d.SliceAt(at, n).value_or(std::span<const uint8_t>());
}

// Names are padded with blanks or zero bytes.
std::string trimmed(std::span<const uint8_t> b) {
  auto pad = [](uint8_t c) { return c == 0 || c == ' ' || (c >= '\t' && c <= '\r'); };
  auto first = std::find_if_not(b.begin(), b.end(), pad);
  auto last = std::find_if_not(b.rbegin(), std::make_reverse_iterator(first), pad).base();
  return std::string(first, last);
}

}  // namespace

core::Result<S7SZL> ClientImpl::readSzl(int id, int index) {
  ByteWriter first(s7SZLFirstTelegram);
  first.PutU16At(kPduRefAt, kSzlPduRef);
  first.PutU16At(kSzlIdAt, static_cast<uint32_t>(id));
  first.PutU16At(kSzlIndexAt, static_cast<uint32_t>(index));
  Bytes request = std::move(first).Take();
  S7SZL out;
  for (int fragment = 0;; ++fragment) {
    if (fragment == kMaxFragments) return NewError(errCliInvalidDataSizeRecvd);
    auto ex = send(request);
    if (ex.Err) return ex.Err;
    ByteReader r(ex.Reply);
    auto word = r.U16At(kUserDataErrorAt);
    auto rc = r.U8At(kUserDataReturnCodeAt);
    auto len = r.U16At(kUserDataLengthAt);
    auto lastUnit = r.U8At(kUserDataLastUnitAt);
    auto sequence = r.U8At(kUserDataSequenceAt);
    if (r.Size() <= 32 || !word || !rc || !len || !lastUnit || !sequence) return NewError(errIsoInvalidPDU);
    // A refusal carries an error word, a return code other than 0xFF, or both.
    if (*word != 0 || *rc != 0xFF) return NewError(errCliInvalidPlcAnswer);
    std::optional<std::span<const uint8_t>> data;
    if (fragment == 0) {
      // The first fragment starts with the list header: id, index, record length, record count.
      auto recordLength = r.U16At(kSzlRecordLengthAt);
      auto records = r.U16At(kSzlRecordCountAt);
      if (*len < kSzlHeaderSize || !recordLength || !records) return NewError(errCliInvalidDataSizeRecvd);
      data = r.SliceAt(kUserDataAt + kSzlHeaderSize, *len - kSzlHeaderSize);
      if (!data) return NewError(errCliInvalidDataSizeRecvd);
      out.Header.LengthHeader = static_cast<uint16_t>(*recordLength * 2);
      out.Header.NumberOfDataRecord = *records;
    } else {
      // Later fragments carry the rest of the records right after the data header.
      data = r.SliceAt(kUserDataAt, *len);
      if (!data) return NewError(errCliInvalidDataSizeRecvd);
    }
    if (out.Data.size() + data->size() > kMaxSzlBytes) return NewError(errCliInvalidDataSizeRecvd);
    out.Data.insert(out.Data.end(), data->begin(), data->end());
    if (*lastUnit == 0) return out;
    ByteWriter next(s7SZLNextTelegram);
    next.PutU16At(kPduRefAt, kSzlPduRef);
    next.PutU8At(kUserDataSequenceAt, *sequence);
    request = std::move(next).Take();
  }
}

core::Result<S7CpuInfo> ClientImpl::GetCPUInfo() {
  auto szl = readSzl(0x001C, 0x0000);
  if (!szl) return szl.error();
  ByteReader d(szl->Data);
  if (d.Size() < 204) return NewError(errCliInvalidDataSizeRecvd);
  S7CpuInfo info;
  info.ASName = trimmed(bytes(d, 2, 24));
  info.ModuleName = trimmed(bytes(d, 36, 24));
  info.Copyright = trimmed(bytes(d, 104, 26));
  info.SerialNumber = trimmed(bytes(d, 138, 24));
  info.ModuleTypeName = trimmed(bytes(d, 172, 32));
  return info;
}

core::Result<S7CpInfo> ClientImpl::GetCPInfo() {
  // Index 1: the general communication data.
  auto szl = readSzl(0x0131, 0x0001);
  if (!szl) return szl.error();
  ByteReader d(szl->Data);
  if (d.Size() < 14) return NewError(errCliInvalidDataSizeRecvd);
  auto u32 = [&d](size_t at) { return int64_t(u16(d, at)) << 16 | u16(d, at + 2); };
  S7CpInfo info;
  info.MaxPduLength = u16(d, 2);
  info.MaxConnections = u16(d, 4);
  // The rates are double words (bit/s).
  info.MaxMpiRate = u32(6);
  info.MaxBusRate = u32(10);
  return info;
}

core::Result<S7OrderCode> ClientImpl::GetOrderCode() {
  // Module identification: the order number in the first record, the
  // firmware version in the last three bytes of the last one.
  auto szl = readSzl(0x0011, 0x0000);
  if (!szl) return szl.error();
  ByteReader d(szl->Data);
  if (d.Size() < 22) return NewError(errCliInvalidDataSizeRecvd);
  S7OrderCode code;
  code.Code = text(bytes(d, 2, 20));
  code.V1 = u8(d, d.Size() - 3);
  code.V2 = u8(d, d.Size() - 2);
  code.V3 = u8(d, d.Size() - 1);
  return code;
}

core::Result<S7Protection> ClientImpl::GetProtection() {
  auto szl = readSzl(0x0232, 0x0004);
  if (!szl) return szl.error();
  ByteReader d(szl->Data);
  if (d.Size() < 12) return NewError(errCliInvalidDataSizeRecvd);
  S7Protection p;
  p.schSchal = u16(d, 2);
  p.schPar = u16(d, 4);
  p.schRel = u16(d, 6);
  p.bartSch = u16(d, 8);
  p.anlSch = u16(d, 10);
  return p;
}

}  // namespace s7
