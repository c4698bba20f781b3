// Block lists: the numbers of the blocks of each type in the PLC.
#include "s7/client.h"
#include "s7/errors.h"
#include "s7/telegrams.h"

namespace s7 {
namespace {

constexpr int kMaxFragments = 512;
constexpr uint8_t kRcNoObject = 0x0A;  // no block of that type

}  // namespace

bool IsBlockType(int type) {
  switch (type) {
    case Block_OB:
    case Block_DB:
    case Block_SDB:
    case Block_FC:
    case Block_SFC:
    case Block_FB:
    case Block_SFB: return true;
    default: return false;
  }
}

core::Result<std::vector<int>> ClientImpl::pgBlockList(int blockType) {
  std::vector<int> list;
  if (!IsBlockType(blockType)) return list;
  ByteWriter first(s7PGBlockListTelegram);
  first.U8(static_cast<uint32_t>(blockType));
  first.PutU16At(2, static_cast<uint32_t>(first.Size()));
  Bytes request = std::move(first).Take();
  Bytes all;
  for (int fragment = 0;; ++fragment) {
    if (fragment == kMaxFragments) return NewError(errCliInvalidDataSizeRecvd);
    auto ex = send(request);
    if (ex.Err) return ex.Err;
    ByteReader r(ex.Reply);
    if (r.Size() < 33) return NewError(errIsoInvalidPDU);
    if (uint16_t word = *r.U16At(27); word != 0) {
      int code = CPUError(word);
      return NewError(code != 0 ? code : errCliInvalidPlcAnswer);
    }
    const uint8_t rc = *r.U8At(29);
    if (rc == kRcNoObject && fragment == 0) return list;
    if (rc != 0xFF) return NewError(errCliInvalidPlcAnswer);
    auto data = r.SliceAt(33, *r.U16At(31));
    if (!data) return NewError(errCliInvalidDataSizeRecvd);
    all.insert(all.end(), data->begin(), data->end());
    if (*r.U8At(26) == 0) {
      // Entries of 4 bytes: number, flags, language; they may span fragments.
      ByteReader entries(all);
      for (size_t at = 0; entries.Has(at, 4); at += 4) list.push_back(*entries.U16At(at));
      return list;
    }
    ByteWriter next(s7PGBlockListNextTelegram);
    next.PutU8At(24, *r.U8At(24));
    request = std::move(next).Take();
  }
}

core::Result<S7BlocksList> ClientImpl::PGListBlocks() {
  S7BlocksList out;
  const std::pair<int, std::vector<int>*> types[] = {
      {Block_OB, &out.OBList},   {Block_DB, &out.DBList},   {Block_FC, &out.FCList},   {Block_FB, &out.FBList},
      {Block_SDB, &out.SDBList}, {Block_SFB, &out.SFBList}, {Block_SFC, &out.SFCList},
  };
  for (const auto& [type, list] : types) {
    auto got = pgBlockList(type);
    if (!got) return got.error();
    *list = std::move(*got);
  }
  return out;
}

}  // namespace s7
