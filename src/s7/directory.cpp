// Block lists: the numbers of the blocks of each type in the PLC.
#include "s7/client.h"
#include "s7/errors.h"
#include "s7/telegrams.h"
#include "s7/wire.h"

namespace s7 {
namespace {

// Bounds the fragment loop: a PLC that never marks a last unit gets at most 512 requests, then the
// call fails.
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

// Sends a first request, then follow-ups until a reply has a last-unit byte of 0, and decodes the
// collected data once at the end. An unknown type gives an empty list without any exchange.
core::Result<std::vector<int>> ClientImpl::pgBlockList(int blockType) {
  std::vector<int> list;
  if (!IsBlockType(blockType)) return list;
  ByteWriter first(s7PGBlockListTelegram);
  first.U8(static_cast<uint32_t>(blockType));
  FinishFrame(first);
  Bytes request = std::move(first).Take();
  Bytes all;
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
    if (r.Size() < kUserDataAt || !word || !rc || !len || !lastUnit || !sequence) return NewError(errIsoInvalidPDU);
    if (*word != 0) {
      int code = CPUError(*word);
      return NewError(code != 0 ? code : errCliInvalidPlcAnswer);
    }
    // Having no blocks is a normal empty result, but only as the first answer; in a later fragment
    // the same code fails the next check.
    if (*rc == kRcNoObject && fragment == 0) return list;
    if (*rc != 0xFF) return NewError(errCliInvalidPlcAnswer);
    // The length is the PLC's own claim, so a value reaching past the frame is rejected here.
    auto data = r.SliceAt(kUserDataAt, *len);
    if (!data) return NewError(errCliInvalidDataSizeRecvd);
    all.insert(all.end(), data->begin(), data->end());
    if (*lastUnit == 0) {
      // Entries of 4 bytes: number, flags, language; they may span fragments.
      ByteReader entries(all);
      // Stops at the first incomplete entry. With 10 bytes, entries at 0 and 4 are taken; at 8 a
      // number could still be read, but only 2 of the 4 bytes are there, so it is dropped.
      for (size_t at = 0;; at += 4) {
        auto number = entries.U16At(at);
        if (!number || !entries.Has(at, 4)) break;
        list.push_back(*number);
      }
      return list;
    }
    ByteWriter next(s7PGBlockListNextTelegram);
    // Each follow-up carries the sequence byte of the reply just received, so it has to be rebuilt
    // every round.
    next.PutU8At(kUserDataSequenceAt, *sequence);
    request = std::move(next).Take();
  }
}

// Queries the types one after another. A type without blocks leaves its list empty, while any
// error drops the lists already gathered.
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
