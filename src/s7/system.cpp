// System status lists (SZL) and the records read from them.
#include <algorithm>

#include "s7/client.h"
#include "s7/errors.h"
#include "s7/telegrams.h"

namespace s7 {
namespace {

// A list never needs more: bounds a PLC that keeps announcing fragments.
constexpr size_t kMaxSzlBytes = 64 * 1024;
constexpr int kMaxFragments = 512;

std::string text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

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
  first.PutU16At(11, 0x0001);
  first.PutU16At(29, static_cast<uint32_t>(id));
  first.PutU16At(31, static_cast<uint32_t>(index));
  Bytes request = std::move(first).Take();
  S7SZL out;
  for (int fragment = 0;; ++fragment) {
    if (fragment == kMaxFragments) return NewError(errCliInvalidDataSizeRecvd);
    auto ex = send(request);
    if (ex.Err) return ex.Err;
    ByteReader r(ex.Reply);
    if (r.Size() <= 32) return NewError(errIsoInvalidPDU);
    // A refusal carries an error word, a return code other than 0xFF, or both.
    if (*r.U16At(27) != 0 || *r.U8At(29) != 0xFF) return NewError(errCliInvalidPlcAnswer);
    const uint16_t len = *r.U16At(31);
    std::optional<std::span<const uint8_t>> data;
    if (fragment == 0) {
      if (len < 8) return NewError(errCliInvalidDataSizeRecvd);
      data = r.SliceAt(41, len - 8u);
      if (!data) return NewError(errCliInvalidDataSizeRecvd);
      out.Header.LengthHeader = static_cast<uint16_t>(*r.U16At(37) * 2);
      out.Header.NumberOfDataRecord = *r.U16At(39);
    } else {
      // Later fragments carry the rest of the records right after the data header.
      data = r.SliceAt(33, len);
      if (!data) return NewError(errCliInvalidDataSizeRecvd);
    }
    if (out.Data.size() + data->size() > kMaxSzlBytes) return NewError(errCliInvalidDataSizeRecvd);
    out.Data.insert(out.Data.end(), data->begin(), data->end());
    if (*r.U8At(26) == 0) return out;
    ByteWriter next(s7SZLNextTelegram);
    next.PutU16At(11, 0x0001);
    next.PutU8At(24, *r.U8At(24));
    request = std::move(next).Take();
  }
}

core::Result<S7CpuInfo> ClientImpl::GetCPUInfo() {
  auto szl = readSzl(0x001C, 0x0000);
  if (!szl) return szl.error();
  ByteReader d(szl->Data);
  if (d.Size() < 204) return NewError(errCliInvalidDataSizeRecvd);
  S7CpuInfo info;
  info.ASName = trimmed(*d.SliceAt(2, 24));
  info.ModuleName = trimmed(*d.SliceAt(36, 24));
  info.Copyright = trimmed(*d.SliceAt(104, 26));
  info.SerialNumber = trimmed(*d.SliceAt(138, 24));
  info.ModuleTypeName = trimmed(*d.SliceAt(172, 32));
  return info;
}

core::Result<S7CpInfo> ClientImpl::GetCPInfo() {
  // Index 1: the general communication data.
  auto szl = readSzl(0x0131, 0x0001);
  if (!szl) return szl.error();
  ByteReader d(szl->Data);
  if (d.Size() < 14) return NewError(errCliInvalidDataSizeRecvd);
  auto u32 = [&d](size_t at) { return int64_t(*d.U16At(at)) << 16 | *d.U16At(at + 2); };
  S7CpInfo info;
  info.MaxPduLength = *d.U16At(2);
  info.MaxConnections = *d.U16At(4);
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
  code.Code = text(*d.SliceAt(2, 20));
  code.V1 = *d.U8At(d.Size() - 3);
  code.V2 = *d.U8At(d.Size() - 2);
  code.V3 = *d.U8At(d.Size() - 1);
  return code;
}

core::Result<S7Protection> ClientImpl::GetProtection() {
  auto szl = readSzl(0x0232, 0x0004);
  if (!szl) return szl.error();
  ByteReader d(szl->Data);
  if (d.Size() < 12) return NewError(errCliInvalidDataSizeRecvd);
  S7Protection p;
  p.schSchal = *d.U16At(2);
  p.schPar = *d.U16At(4);
  p.schRel = *d.U16At(6);
  p.bartSch = *d.U16At(8);
  p.anlSch = *d.U16At(10);
  return p;
}

}  // namespace s7
