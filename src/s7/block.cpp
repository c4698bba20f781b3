// Block information and the whole-DB transfers sized by it.
#include <algorithm>

#include "s7/client.h"
#include "s7/errors.h"
#include "s7/telegrams.h"

namespace s7 {

core::Result<S7BlockInfo> ClientImpl::GetAgBlockInfo(int blockType, int blockNumber) {
  if (!IsBlockType(blockType)) return NewError(errCliInvalidBlockType);
  if (blockNumber < 0 || blockNumber > 0xFFFF) return NewError(errCliInvalidBlockNumber);
  ByteWriter w(s7BlockInfoTelegram);
  w.PutU8At(30, static_cast<uint32_t>(blockType));
  for (int i = 0, n = blockNumber, div = 10000; i < 5; ++i, div /= 10) w.PutU8At(31 + i, '0' + (n / div) % 10);
  auto ex = send(w.View());
  if (ex.Err) return ex.Err;
  ByteReader r(ex.Reply);
  if (r.Size() <= 32) return NewError(errIsoInvalidPDU);
  if (uint16_t word = *r.U16At(27); word != 0) {
    int code = CPUError(word);
    return NewError(code != 0 ? code : errCliInvalidPlcAnswer);
  }
  if (*r.U8At(29) != 0xFF) return NewError(errCliInvalidPlcAnswer);
  if (r.Size() < 103) return NewError(errCliInvalidDataSizeRecvd);
  auto str = [&r](size_t at) {
    auto s = *r.SliceAt(at, 8);
    return std::string(s.begin(), s.end());
  };
  S7BlockInfo info;
  info.BlkFlags = *r.U8At(42);
  info.BlkLang = *r.U8At(43);
  info.BlkType = *r.U8At(44);
  info.BlkNumber = *r.U16At(45);
  info.LoadSize = int64_t(*r.U16At(47)) << 16 | *r.U16At(49);
  info.CodeDate = siemensTimestamp(*r.U16At(59));
  info.IntfDate = siemensTimestamp(*r.U16At(65));
  info.SBBLength = *r.U16At(67);
  info.LocalData = *r.U16At(71);
  info.MC7Size = *r.U16At(73);
  info.Author = str(75);
  info.Family = str(83);
  info.Header = str(91);
  info.Version = *r.U8At(99);
  info.CheckSum = *r.U16At(101);
  return info;
}

core::Error ClientImpl::DBGet(int dbNumber, std::span<uint8_t> buffer, int& size) {
  auto info = GetAgBlockInfo(Block_DB, dbNumber);
  if (!info) return info.error();
  if (buffer.size() < static_cast<size_t>(info->MC7Size)) return NewError(errCliBufferTooSmall);
  if (auto err = readArea(S7AreaDB, dbNumber, 0, info->MC7Size, S7WLByte, buffer)) return err;
  size = info->MC7Size;
  return {};
}

core::Error ClientImpl::DBFill(int dbNumber, int fillChar) {
  auto info = GetAgBlockInfo(Block_DB, dbNumber);
  if (!info) return info.error();
  Bytes fill(static_cast<size_t>(info->MC7Size), static_cast<uint8_t>(fillChar));
  return writeArea(S7AreaDB, dbNumber, 0, info->MC7Size, S7WLByte, fill);
}

}  // namespace s7
