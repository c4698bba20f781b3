// Block information and the whole-DB transfers sized by it.
#include <algorithm>

#include "s7/client.h"
#include "s7/errors.h"
#include "s7/telegrams.h"
#include "s7/wire.h"

namespace s7 {
namespace {

// A block-information reply through the checksum, the last field read.
constexpr size_t kBlockInfoReplySize = 103;

}  // namespace

// Fills a copy of the request template with the type and number, then judges the reply in stages:
// transport error, fields present, CPU error word, return code, full size. Only after the last
// stage are the fixed offsets read. DBGet and DBFill take their transfer length from the MC7Size
// found here.
core::Result<S7BlockInfo> ClientImpl::GetAgBlockInfo(int blockType, int blockNumber) {
  if (!IsBlockType(blockType)) return NewError(errCliInvalidBlockType);
  if (blockNumber < 0 || blockNumber > 0xFFFF) return NewError(errCliInvalidBlockNumber);
  ByteWriter w(s7BlockInfoTelegram);
  w.PutU8At(30, static_cast<uint32_t>(blockType));
  // The number goes out as five ASCII digits with leading zeros, highest first: block 123 becomes
  // "00123". The limit of 0xFFFF, 65535, is what keeps it within five digits.
  for (int i = 0, n = blockNumber, div = 10000; i < 5; ++i, div /= 10) w.PutU8At(31 + i, '0' + (n / div) % 10);
  auto ex = send(w.View());
  if (ex.Err) return ex.Err;
  ByteReader r(ex.Reply);
  auto word = r.U16At(kUserDataErrorAt);
  auto rc = r.U8At(kUserDataReturnCodeAt);
  if (r.Size() <= 32 || !word || !rc) return NewError(errIsoInvalidPDU);
  if (*word != 0) {
    // A nonzero word is a failure even when CPUError has no code for it, hence the fallback.
    int code = CPUError(*word);
    return NewError(code != 0 ? code : errCliInvalidPlcAnswer);
  }
  if (*rc != 0xFF) return NewError(errCliInvalidPlcAnswer);
  if (r.Size() < kBlockInfoReplySize) return NewError(errCliInvalidDataSizeRecvd);
  // The size is checked above; the defaults below are never taken.
  auto u8 = [&r](size_t at) { return r.U8At(at).value_or(0); };
  auto u16 = [&r](size_t at) { return r.U16At(at).value_or(0); };
  auto str = [&r](size_t at) {
    auto s = r.SliceAt(at, 8).value_or(std::span<const uint8_t>());
    return std::string(s.begin(), s.end());
  };
  S7BlockInfo info;
  info.BlkFlags = u8(42);
  info.BlkLang = u8(43);
  info.BlkType = u8(44);
  info.BlkNumber = u16(45);
  // The size comes as two 16-bit halves, high half first: 0x0001 and 0x0010 give 0x10010, or
  // 65552. Widening before the shift keeps the high half out of the sign bit of a 32-bit int.
  info.LoadSize = int64_t(u16(47)) << 16 | u16(49);
  info.CodeDate = siemensTimestamp(u16(59));
  info.IntfDate = siemensTimestamp(u16(65));
  info.SBBLength = u16(67);
  info.LocalData = u16(71);
  info.MC7Size = u16(73);
  info.Author = str(75);
  info.Family = str(83);
  info.Header = str(91);
  info.Version = u8(99);
  info.CheckSum = u16(101);
  return info;
}

core::Error ClientImpl::DBGet(int dbNumber, std::span<uint8_t> buffer, int& size) {
  auto info = GetAgBlockInfo(Block_DB, dbNumber);
  if (!info) return info.error();
  // Checked before the transfer, so a short buffer is refused rather than partly filled.
  if (buffer.size() < static_cast<size_t>(info->MC7Size)) return NewError(errCliBufferTooSmall);
  if (auto err = readArea(S7AreaDB, dbNumber, 0, info->MC7Size, S7WLByte, buffer)) return err;
  // Set only on success; after an error the caller's size is unchanged.
  size = info->MC7Size;
  return {};
}

core::Error ClientImpl::DBFill(int dbNumber, int fillChar) {
  auto info = GetAgBlockInfo(Block_DB, dbNumber);
  if (!info) return info.error();
  // Only the low byte of fillChar is used, so 0x1FF fills with 0xFF.
  Bytes fill(static_cast<size_t>(info->MC7Size), static_cast<uint8_t>(fillChar));
  return writeArea(S7AreaDB, dbNumber, 0, info->MC7Size, S7WLByte, fill);
}

}  // namespace s7
