// Userdata requests: system status lists, clock, block functions and the
// session password. Long answers go out in fragments that the client asks for
// by sequence number, each fitting the granted PDU.
#include <algorithm>
#include <string_view>

#include "control.h"
#include "reader.h"

namespace plcsim {
namespace {

// These sizes match what reply() emits around the data: 10 header bytes, 12 parameter bytes and 4
// bytes ahead of the data. AnswerUserData subtracts them from the granted PDU, so 240 bytes leave
// 214 for a fragment. A change in reply() must be repeated here.
constexpr size_t kHeader = 10, kParam = 12, kDataHead = 4;
constexpr uint8_t kMethodRequest = 0x11;
constexpr uint8_t kMethodFollowUp = 0x12;

// The decoded request. The payload is a view into the caller's data, so it must not outlive the
// call to AnswerUserData.
struct Request {
  uint8_t method = 0;
  uint8_t group = 0;
  uint8_t sub = 0;
  uint8_t seq = 0;
  std::span<const uint8_t> payload;  // data after return code, transport size and length
};

struct Answer {
  uint16_t error = 0;
  PlcBytes payload;     // sent with return code 0xFF; nothing with an error
  bool noData = false;  // success without data (return code 0x0A)
};

Answer refuse(uint16_t error) {
  Answer a;
  a.error = error;
  return a;
}
// Success without data (return code 0x0A).
Answer done() {
  Answer a;
  a.noData = true;
  return a;
}

void put16(PlcBytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(PlcBytes& b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v);
}
// A text field of fixed width, padded with `pad`.
void putText(PlcBytes& b, std::string_view s, size_t width, uint8_t pad) {
  for (size_t i = 0; i < width; ++i) b.push_back(i < s.size() ? static_cast<uint8_t>(s[i]) : pad);
}

// Builds one complete PDU. The bytes sent come from chunk and not from a.payload, because the
// payload may be a whole list of which only a part goes out now; the answer itself only decides
// between data, no data and error.
Bytes reply(uint16_t ref, const Request& rq, uint8_t seq, bool more, const Answer& a, std::span<const uint8_t> chunk) {
  Bytes b = {0x32, 0x07, 0x00, 0x00, static_cast<uint8_t>(ref >> 8), static_cast<uint8_t>(ref)};
  put16(b, kParam);
  const bool data = a.error == 0 && !a.noData;
  // The four bytes of the data head are counted even when no data follows, since the last branch
  // below sends them too.
  put16(b, kDataHead + (data ? chunk.size() : 0));
  // The 0x08 counts the bytes after it: six more in this list and the error word. With the four
  // bytes up to and including it that makes the 12 of kParam.
  PlcBytes param = {0x00, 0x01, 0x12, 0x08, kMethodFollowUp, static_cast<uint8_t>(0x80 | rq.group), rq.sub, seq,
                    // Fragments of one answer share a data unit reference.
                    static_cast<uint8_t>(seq == 0 ? 0 : 1), static_cast<uint8_t>(more ? 0x01 : 0x00)};
  put16(param, a.error);
  b.insert(b.end(), param.begin(), param.end());
  if (data) {
    b.push_back(0xFF);
    b.push_back(0x09);
    put16(b, static_cast<uint32_t>(chunk.size()));
    b.insert(b.end(), chunk.begin(), chunk.end());
  } else {
    b.insert(b.end(), {0x0A, 0x00, 0x00, 0x00});
  }
  return b;
}

// --- system status lists -------------------------------------------------

PlcBytes szlHead(uint16_t id, uint16_t index, uint16_t recLen, uint16_t count) {
  PlcBytes b;
  put16(b, id);
  put16(b, index);
  put16(b, recLen);
  put16(b, count);
  return b;
}

Answer szl(uint16_t id, uint16_t index, const Session& session, const Memory& memory) {
  const PlcState& plc = memory.Plc();
  const Identity& idn = plc.identity;
  Answer a;
  PlcBytes& out = a.payload;
  switch (id) {
    case 0x0011: {  // module identification: module, hardware, firmware
      if (index != 0) return refuse(kErrBadSzlIndex);
      // Each record must come to exactly 28 bytes: number 2, text 20, then three words. The
      // firmware record replaces the last two words with 'V' and three version bytes, which keeps
      // the length.
      out = szlHead(id, index, 28, 3);
      for (uint16_t rec : {0x0001, 0x0006, 0x0007}) {
        put16(out, rec);
        putText(out, rec == 0x0007 ? "" : idn.orderCode, 20, ' ');
        put16(out, 0x0000);
        if (rec == 0x0007) {
          out.insert(out.end(), {'V', idn.firmware[0], idn.firmware[1], idn.firmware[2]});
        } else {
          put16(out, 0x0001);
          put16(out, 0x0001);
        }
      }
      return a;
    }
    case 0x001C: {  // component identification, names of 32 bytes
      if (index != 0) return refuse(kErrBadSzlIndex);
      const std::pair<uint16_t, std::string_view> names[] = {
          {1, idn.asName},
          {2, idn.moduleName},
          {3, idn.plantId},
          {4, idn.copyright},
          {5, idn.serialNumber},
          {7, idn.moduleTypeName},
          {8, ""},
          {9, ""},
          {10, ""},
          {11, ""},
      };
      // A record is a 2 byte number and 32 bytes of text. Ten of them with the 8 byte head make
      // 348 bytes, so at a PDU of 240 this list goes out as fragments of 214 and 134 bytes.
      out = szlHead(id, index, 34, static_cast<uint16_t>(std::size(names)));
      for (const auto& [rec, name] : names) {
        put16(out, rec);
        putText(out, name, 32, 0x00);
      }
      return a;
    }
    case 0x0131: {  // communication capabilities; index 1: general data
      if (index != 1) return refuse(kErrBadSzlIndex);
      out = szlHead(id, index, 40, 1);
      put16(out, 0x0001);
      put16(out, session.configuredPdu);
      put16(out, idn.maxConnections);
      put32(out, idn.mpiRate);
      put32(out, idn.busRate);
      // The fields above fill 14 bytes of the record; the rest is zeroed up to the 40 announced in
      // the head, which itself takes 8.
      out.resize(8 + 40, 0);
      return a;
    }
    case 0x0232: {  // protection; index 4: CPU protection level and mode
      if (index != 4) return refuse(kErrBadSzlIndex);
      // Without a password the protection level from the configuration has no effect and 1 is
      // reported. With a password and level 3, both configured and current read 3 until
      // setPassword succeeds; then only current drops to 1.
      const uint16_t configured = plc.password.empty() ? 1 : plc.protectionLevel;
      const uint16_t current = session.control.authorised ? 1 : configured;
      out = szlHead(id, index, 40, 1);
      put16(out, 0x0004);
      put16(out, configured);
      put16(out, configured);
      put16(out, current);
      put16(out, plc.running ? 1 : 3);  // no key switch: the mode stands in
      put16(out, 0);
      out.resize(8 + 40, 0);
      return a;
    }
    case 0x0424: {  // operating mode
      if (index != 0) return refuse(kErrBadSzlIndex);
      out = szlHead(id, index, 20, 1);
      // Twelve bytes of state come first; the encoded time has to supply the other eight of the 20
      // byte record.
      out.insert(out.end(),
                 {0x51, 0x00, 0xFF, static_cast<uint8_t>(plc.running ? 0x08 : 0x04), 0, 0, 0, 0, 0, 0, 0, 0});
      PlcBytes dt = EncodeDateTime(plc.Now());
      out.insert(out.end(), dt.begin(), dt.end());
      return a;
    }
    default: return refuse(kErrBadSzlId);
  }
}

// --- block functions -----------------------------------------------------

uint8_t subBlockType(uint8_t letter) {
  switch (letter) {
    case block::kOB: return 0x08;
    case block::kDB: return 0x0A;
    case block::kSDB: return 0x0B;
    case block::kFC: return 0x0C;
    case block::kSFC: return 0x0D;
    case block::kFB: return 0x0E;
    case block::kSFB: return 0x0F;
    // Zero doubles as the validity test: blockList and blockInfo refuse a letter that ends up
    // here, so a new block type needs a case above before it can be queried.
    default: return 0;
  }
}

// A negative size means that none was configured. A data block then takes the size of its stored
// bytes; other types, and data blocks without a store, report 0.
int mc7Size(const Block& b, const Memory& memory) {
  if (b.size >= 0) return b.size;
  if (b.type == block::kDB)
    if (const Bytes* store = memory.Find(area::kDB, b.number))
      return static_cast<int>(std::min<size_t>(store->size(), 0xFFFF));
  return 0;
}

// The pointers refer to the blocks inside the PLC state, so they hold only as long as that list is
// not changed. Sorting gives clients ascending numbers whatever the order of the configuration.
std::vector<const Block*> blocksOf(uint8_t type, const Memory& memory) {
  std::vector<const Block*> out;
  for (const Block& b : memory.Plc().blocks)
    if (b.type == type) out.push_back(&b);
  std::sort(out.begin(), out.end(), [](const Block* x, const Block* y) { return x->number < y->number; });
  return out;
}

Answer blockList(std::span<const uint8_t> payload, const Memory& memory) {
  if (payload.size() != 2 || payload[0] != 0x30 || subBlockType(payload[1]) == 0) return refuse(kErrBlockType);
  Answer a;
  auto list = blocksOf(payload[1], memory);
  // A valid type without blocks is a success without data, not an error.
  if (list.empty()) return done();
  for (const Block* b : list) {
    // Each entry is four bytes. Fragments are cut by size alone: at 214 bytes the 54th entry is
    // split after two bytes, and the client has to join the fragments before it reads entries.
    put16(a.payload, b->number);
    a.payload.push_back(0x22);
    a.payload.push_back(b->language);
  }
  return a;
}

Answer blockInfo(std::span<const uint8_t> payload, const Memory& memory) {
  // 30, type letter, five ASCII digits, 'A'.
  if (payload.size() != 8 || payload[0] != 0x30 || subBlockType(payload[1]) == 0) return refuse(kErrBlockType);
  // The digits are decimal with leading zeros: "00012" gives 12. Five digits reach 99999 at most,
  // so the sum cannot overflow.
  unsigned number = 0;
  for (size_t i = 2; i < 7; ++i) {
    if (payload[i] < '0' || payload[i] > '9') return refuse(0xD201);
    number = number * 10 + (payload[i] - '0');
  }
  // The list from blocksOf is gone after the loop, but the pointer stays good because it refers to
  // the block in the PLC state.
  const Block* found = nullptr;
  for (const Block* b : blocksOf(payload[1], memory))
    if (b->number == number) found = b;
  if (!found) return refuse(kErrNoBlock);
  const int mc7 = mc7Size(*found, memory);
  Answer a;
  PlcBytes& p = a.payload;
  p = {0x30, found->type};
  // 0x4A is 74, the sum of all the fields written below up to the last zero word. With the four
  // bytes up to and including this field the answer is 78 bytes. A field added, removed or resized
  // has to change this number.
  put16(p, 0x004A);  // length of the information after this field
  put16(p, 0x0001);
  p.insert(p.end(), {'p', 'p', 0x01});
  p.push_back(0x01);  // flags
  p.push_back(found->language);
  p.push_back(subBlockType(found->type));
  put16(p, found->number);
  // A block with 100 bytes of code reports 136 here, while the field for the code size further
  // down carries the plain 100.
  put32(p, static_cast<uint32_t>(mc7 + 36));  // load memory: code and header
  put32(p, 0);                                // security
  put32(p, 0);                                // code time stamp: milliseconds, days
  put16(p, found->codeDays);
  put32(p, 0);
  put16(p, found->interfaceDays);
  put16(p, 0);  // SSB length
  put16(p, 0);  // ADD length
  put16(p, found->localData);
  put16(p, static_cast<uint32_t>(mc7));
  putText(p, found->author, 8, 0x00);
  putText(p, found->family, 8, 0x00);
  putText(p, found->name, 8, 0x00);
  p.push_back(found->version);
  p.push_back(0x00);
  put16(p, found->checksum);
  put32(p, 0);
  put32(p, 0);
  return a;
}

// --- clock and password --------------------------------------------------

Answer readClock(const Memory& memory) {
  Answer a;
  // The clock is read once, so the century byte and the encoded time describe the same instant
  // even when the year changes between the two steps.
  auto now = memory.Plc().Now();
  PlcBytes dt = EncodeDateTime(now);
  const int y = static_cast<int>(std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(now)}.year());
  // The first two digits of the year as BCD: 2024 gives 2 and 0, so 0x20; 1998 gives 0x19.
  a.payload = {0x00, static_cast<uint8_t>((y / 1000) << 4 | (y / 100) % 10)};
  a.payload.insert(a.payload.end(), dt.begin(), dt.end());
  return a;
}

Answer setClock(std::span<const uint8_t> payload, Memory& memory) {
  // The layout is the one readClock sends, two bytes and then the encoded time. The first two are
  // skipped, so the century byte has no influence on the time set.
  if (payload.size() != 10) return refuse(kErrTimeFormat);
  auto t = DecodeDateTime(payload.subspan(2));
  if (!t) return refuse(kErrTimeFormat);
  memory.Plc().SetClock(*t);
  return done();
}

Answer setPassword(std::span<const uint8_t> payload, Session& session, const Memory& memory) {
  const std::string& want = memory.Plc().password;
  if (want.empty()) return refuse(kErrNoPassword);
  if (payload.size() != 8) return refuse(kErrBadPassword);
  uint8_t plain[8];
  // Undoes the chained encoding: each byte was XORed with 0x55 and, from the third on, with the
  // encoded byte two places before. 'A' (0x41) in first place arrives as 0x14; another 'A' in
  // third place arrives as 0x00, and 0x00 ^ 0x55 ^ 0x14 is 0x41 again.
  for (size_t i = 0; i < 8; ++i) plain[i] = static_cast<uint8_t>(payload[i] ^ 0x55 ^ (i >= 2 ? payload[i - 2] : 0));
  for (size_t i = 0; i < 8; ++i) {
    // Shorter passwords are compared as if filled up with blanks to eight characters.
    uint8_t expect = i < want.size() ? static_cast<uint8_t>(want[i]) : ' ';
    if (plain[i] != expect) return refuse(kErrBadPassword);
  }
  session.control.authorised = true;
  return done();
}

// Clearing needs an earlier successful setPassword in this session; otherwise the answer is the
// same error as for a PLC without a password.
Answer clearPassword(Session& session) {
  if (!session.control.authorised) return refuse(kErrNoPassword);
  session.control.authorised = false;
  return done();
}

}  // namespace

Bytes AnswerUserData(uint16_t ref, std::span<const uint8_t> param, std::span<const uint8_t> data, Session& session,
                     Memory& memory) {
  Reader p(param);
  Request rq;
  p.Skip(3);  // 00 01 12
  auto len = p.U8();
  auto method = p.U8();
  auto typeGroup = p.U8();
  auto sub = p.U8();
  auto seq = p.U8();
  // The accepted lengths mean 8 or 12 parameter bytes, and the reads above use exactly 8. That is
  // what makes the dereferences below valid. The refusal echoes whatever group and function could
  // still be read.
  if (!len || !seq || (*len != 4 && *len != 8) || param.size() != size_t{4} + *len) {
    rq.group = static_cast<uint8_t>(typeGroup.value_or(0) & 0x0F);
    rq.sub = sub.value_or(0);
    return reply(ref, rq, 0, false, refuse(0x8404), {});
  }
  rq.method = *method;
  rq.group = *typeGroup & 0x0F;
  rq.sub = *sub;
  rq.seq = *seq;
  Reader d(data);
  d.Skip(2);
  auto dlen = d.U16();
  // If the announced length cannot be taken, the payload is empty. Handlers that need data then
  // refuse it by their size checks.
  rq.payload = d.Take(dlen.value_or(0)).value_or(std::span<const uint8_t>{});

  ControlSession& cs = session.control;
  // The comparison keeps the unsigned subtraction from wrapping around when the PDU is smaller
  // than the overhead.
  const size_t room = session.pdu > kHeader + kParam + kDataHead ? session.pdu - kHeader - kParam - kDataHead : 0;
  // A follow-up asks for the next fragment of the list sent last.
  if (rq.method == kMethodFollowUp) {
    // All fragments of one answer carry the same sequence number, so it is compared but not
    // advanced. A mismatch leaves the pending bytes alone, and the right follow-up can still fetch
    // them.
    if (cs.pending.empty() || rq.seq != cs.seq || rq.group != cs.pendingGroup || rq.sub != cs.pendingSub)
      return reply(ref, rq, rq.seq, false, refuse(kErrNoJob), {});
    const size_t n = std::min(room, cs.pending.size());
    PlcBytes chunk(cs.pending.begin(), cs.pending.begin() + static_cast<std::ptrdiff_t>(n));
    cs.pending.erase(cs.pending.begin(), cs.pending.begin() + static_cast<std::ptrdiff_t>(n));
    // The flag is worked out after the erase, so the last fragment already says that nothing more
    // follows.
    return reply(ref, rq, cs.seq, !cs.pending.empty(), Answer{}, chunk);
  }
  if (rq.method != kMethodRequest) return reply(ref, rq, 0, false, refuse(0x8104), {});

  // This refusal stands for any group and function that no branch below handles.
  Answer a = refuse(0x8104);
  if (rq.group == kGroupSzl && rq.sub == 0x01) {
    if (rq.payload.size() != 4) {
      a = refuse(kErrBadSzlId);
    } else {
      Reader r(rq.payload);
      uint16_t id = *r.U16(), index = *r.U16();
      a = szl(id, index, session, memory);
    }
  } else if (rq.group == kGroupTime && rq.sub == 0x01) {
    a = readClock(memory);
  } else if (rq.group == kGroupTime && rq.sub == 0x02) {
    a = setClock(rq.payload, memory);
  } else if (rq.group == kGroupBlock && rq.sub == 0x02) {
    a = blockList(rq.payload, memory);
  } else if (rq.group == kGroupBlock && rq.sub == 0x03) {
    a = blockInfo(rq.payload, memory);
  } else if (rq.group == kGroupSecurity && rq.sub == 0x01) {
    a = setPassword(rq.payload, session, memory);
  } else if (rq.group == kGroupSecurity && rq.sub == 0x02) {
    a = clearPassword(session);
  }
  // A new request gives up the rest of an earlier list, even if its own answer is short or an
  // error.
  cs.pending.clear();
  // Sequence number 0 tells the client that the answer is complete and needs no follow-up.
  if (a.error != 0 || a.noData || a.payload.size() <= room) return reply(ref, rq, 0, false, a, a.payload);
  // Counts 1 to 255 and then starts at 1 again: 254 gives 255, and 255 % 255 + 1 gives 1. Zero is
  // left out because it marks an answer in one piece.
  cs.seq = static_cast<uint8_t>(cs.seq % 0xFF + 1);
  cs.pendingGroup = rq.group;
  cs.pendingSub = rq.sub;
  cs.pending.assign(a.payload.begin() + static_cast<std::ptrdiff_t>(room), a.payload.end());
  return reply(ref, rq, cs.seq, true, a, std::span<const uint8_t>(a.payload).first(room));
}

}  // namespace plcsim
