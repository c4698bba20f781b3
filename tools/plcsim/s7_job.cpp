/*
 * Turns one request PDU into at most one reply PDU. AnswerJob checks the header and the lengths,
 * then passes the parameter and data parts to setup, read or write, or to the control functions
 * for userdata, start and stop. Reads and writes share parseItems, which decodes the addresses,
 * and resolve, which checks each against memory and yields a Target. A bad item therefore costs
 * only its own return code, while a malformed block or an oversized PDU fails the whole job in the
 * header. Setup stores the granted PDU size in the session, and later jobs are measured against
 * it.
 */
#include "s7_job.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "control.h"
#include "reader.h"

namespace plcsim {
namespace {

// Request transport sizes (S7ANY).
constexpr uint8_t kTsBit = 0x01;

// Data transport sizes.
constexpr uint8_t kDtBit = 0x03;
constexpr uint8_t kDtByte = 0x04;    // byte/word/double word, length in bits
constexpr uint8_t kDtInt = 0x05;     // integer, length in bits
constexpr uint8_t kDtDint = 0x06;    // double integer, length in bits
constexpr uint8_t kDtReal = 0x07;    // length in bytes
constexpr uint8_t kDtOctets = 0x09;  // length in bytes

// Length fields count bits for these sizes and bytes for the rest: 4 bytes go out as 32 under
// kDtByte but as 4 under kDtReal. appendRead and write both depend on it.
bool lengthInBits(uint8_t dt) { return dt == kDtBit || dt == kDtByte || dt == kDtInt || dt == kDtDint; }

// Element size of a request transport size on a byte area; 0: not supported.
size_t elementSize(uint8_t ts) {
  switch (ts) {
    case 0x01:
    case 0x02:
    case 0x03: return 1;
    case 0x04:
    case 0x05: return 2;
    case 0x06:
    case 0x07:
    case 0x08: return 4;
    default: return 0;
  }
}

// Data transport size a PLC answers for a request transport size.
uint8_t replyTransport(uint8_t ts) {
  switch (ts) {
    case 0x01: return kDtBit;
    case 0x05:
    case 0x07: return kDtInt;
    case 0x08: return kDtReal;
    default: return kDtByte;
  }
}

bool isCounterOrTimerTs(uint8_t ts) { return ts >= 0x1C && ts <= 0x1F; }

// One address as sent, not yet checked against memory. address is a bit address on byte areas and
// an element number for counters and timers. An item in another syntax keeps valid false, so
// resolve refuses it alone.
struct ItemSpec {
  bool valid = false;  // an S7ANY address this PLC understands
  uint8_t ts = 0;
  uint16_t amount = 0;
  uint16_t db = 0;
  uint8_t area = 0;
  uint32_t address = 0;
};

enum class TargetKind { Bytes, Bit, Counter, Timer };

// What resolve makes of an ItemSpec. With code kItemOk the range lies inside memory, and
// appendRead and applyWrite index with it unchecked, so build such a Target only there. With
// another code the other fields mean nothing.
struct Target {
  uint8_t code = kItemOk;
  TargetKind kind = TargetKind::Bytes;
  uint8_t area = 0;
  uint16_t db = 0;
  size_t first = 0;  // byte offset, or element number of counters and timers
  size_t count = 0;  // bytes, or elements
  unsigned bit = 0;
  uint8_t replyTs = kDtByte;
};

Target fail(uint8_t code) { return Target{.code = code}; }

// Bytes per counter or timer in write data: the value only; reads of the 200
// areas also carry the status byte.
size_t writeElementSize(uint8_t a) { return a == area::kTimer200 ? 4 : 2; }

// The order of the checks decides which code an item with several errors gets: on byte areas a
// missing area or block comes before a bad type, and a bad type before a bad range. Counters and
// timers branch off first because their address counts elements, not bits.
Target resolve(const ItemSpec& s, const Memory& mem) {
  if (!s.valid) return fail(kItemAddress);
  if (IsCounterArea(s.area) || IsTimerArea(s.area)) {
    bool counter = IsCounterArea(s.area);
    bool tsMatches = counter ? (s.ts == 0x1C || s.ts == 0x1E) : (s.ts == 0x1D || s.ts == 0x1F);
    if (!tsMatches) return fail(kItemType);
    size_t have = counter ? mem.Counters().size() : mem.Timers().size();
    // Subtracting instead of adding avoids wrap-around. With 256 elements, address 250 takes an
    // amount of 6 but not 7; address 256 passes the second test but leaves room for 0, so the
    // third refuses it.
    if (s.amount == 0 || s.address > have || s.amount > have - s.address) return fail(kItemAddress);
    return Target{.kind = counter ? TargetKind::Counter : TargetKind::Timer,
                  .area = s.area,
                  .first = s.address,
                  .count = s.amount,
                  .replyTs = kDtOctets};
  }
  const Bytes* store = mem.Find(s.area, s.db);
  if (!store) return fail(kItemNoObject);
  if (isCounterOrTimerTs(s.ts)) return fail(kItemType);
  size_t size = elementSize(s.ts);
  if (size == 0) return fail(kItemType);
  // The low three bits are the bit number: address 83 is byte 10, bit 3.
  size_t byte = s.address >> 3;
  if (s.ts == kTsBit) {
    if (s.amount != 1) return fail(kItemType);  // bit blocks of length <> 1 are refused
    if (byte >= store->size()) return fail(kItemAddress);
    return Target{.kind = TargetKind::Bit,
                  .area = s.area,
                  .db = s.db,
                  .first = byte,
                  .count = 1,
                  .bit = static_cast<unsigned>(s.address & 7),
                  .replyTs = kDtBit};
  }
  if ((s.address & 7) != 0 || s.amount == 0) return fail(kItemAddress);
  size_t n = size * s.amount;
  if (byte > store->size() || n > store->size() - byte) return fail(kItemAddress);
  return Target{.kind = TargetKind::Bytes,
                .area = s.area,
                .db = s.db,
                .first = byte,
                .count = n,
                .replyTs = replyTransport(s.ts)};
}

// Reads the item specifications of a read or write parameter block; nullopt
// when the block is malformed.
std::optional<std::vector<ItemSpec>> parseItems(std::span<const uint8_t> param) {
  Reader r(param);
  r.Skip(1);  // function
  auto count = r.U8();
  if (!count || *count == 0) return std::nullopt;
  std::vector<ItemSpec> items;
  for (unsigned i = 0; i < *count; ++i) {
    auto spec = r.U8();
    auto len = r.U8();
    // Testing len is enough: a failed U8 means nothing was left, so len cannot be present without
    // spec. setup and AnswerJob rely on the same property when they test the last field read.
    if (!len) return std::nullopt;
    auto body = r.Take(*len);
    if (!body) return std::nullopt;
    ItemSpec it;
    Reader b(*body);
    // The length test makes the dereferences below valid: 1 + 1 + 2 + 2 + 1 + 3 bytes are exactly
    // 10. It must stay ahead of b.U8(), which consumes the first of them.
    if (*spec == 0x12 && *len == 10 && b.U8() == 0x10) {
      it.ts = *b.U8();
      it.amount = *b.U16();
      it.db = *b.U16();
      it.area = *b.U8();
      it.address = *b.U24();
      it.valid = true;
    }
    // Kept even when not valid: answers and write values are matched to items by position.
    items.push_back(it);
  }
  if (r.Left() != 0) return std::nullopt;
  return items;
}

// Appends big-endian fields in call order and never goes back, so Header comes first and needs the
// final lengths; read therefore collects its data in a second builder. Take moves the buffer out
// and ends the builder's use.
class ReplyBuilder {
 public:
  void U8(uint32_t v) { out_.push_back(static_cast<uint8_t>(v)); }
  void U16(uint32_t v) {
    U8(v >> 8);
    U8(v);
  }
  void Append(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void Header(uint16_t ref, size_t parlen, size_t datlen, uint16_t error) {
    U8(0x32);
    U8(0x03);  // ack data
    U16(0);
    U16(ref);
    U16(static_cast<uint32_t>(parlen));
    U16(static_cast<uint32_t>(datlen));
    U16(error);
  }
  Bytes Take() { return std::move(out_); }
  size_t Size() const { return out_.size(); }

 private:
  Bytes out_;
};

Bytes errorReply(uint16_t ref, uint8_t func, uint16_t error) {
  ReplyBuilder b;
  b.Header(ref, 2, 0, error);
  b.U8(func);
  b.U8(0);
  return b.Take();
}

Bytes setup(uint16_t ref, std::span<const uint8_t> param, Session& s) {
  Reader r(param);
  r.Skip(2);  // function, reserved
  auto calling = r.U16();
  auto called = r.U16();
  auto asked = r.U16();
  if (!asked || r.Left() != 0) return errorReply(ref, kFuncSetup, kErrSyntax);
  // Too small a PDU is refused; the session keeps what it had.
  if (*asked < kMinPdu) return errorReply(ref, kFuncSetup, kErrSyntax);
  // With 240 configured, asking for 960 grants 240 and asking for 128 grants 128. The configured
  // size is compared, not the current one, so a later setup can raise the size again.
  s.pdu = std::min(*asked, s.configuredPdu);
  ReplyBuilder b;
  b.Header(ref, 8, 0, 0);
  b.U8(kFuncSetup);
  b.U8(0);
  // One job at a time in each direction, as the small CPUs grant.
  b.U16(std::min<uint16_t>(*calling, 1));
  b.U16(std::min<uint16_t>(*called, 1));
  b.U16(s.pdu);
  return b.Take();
}

// Writes one item: return code, transport size, length, value. Three bytes under kDtByte become FF
// 04 00 18 and the value, 0x18 being 24 bits. A refused item is four bytes with length 0.
void appendRead(ReplyBuilder& data, const Target& t, const Memory& mem, bool last) {
  if (t.code != kItemOk) {
    data.U8(t.code);
    data.U8(0);
    data.U16(0);
    return;
  }
  Bytes value;
  switch (t.kind) {
    case TargetKind::Bit: value.push_back(static_cast<uint8_t>((*mem.Find(t.area, t.db))[t.first] >> t.bit & 1)); break;
    case TargetKind::Bytes: {
      const Bytes& b = *mem.Find(t.area, t.db);
      value.assign(b.begin() + static_cast<std::ptrdiff_t>(t.first),
                   b.begin() + static_cast<std::ptrdiff_t>(t.first + t.count));
      break;
    }
    case TargetKind::Counter:
      for (size_t i = 0; i < t.count; ++i) {
        const Counter& c = mem.Counters()[t.first + i];
        if (t.area == area::kCounter200) value.push_back(c.done ? 1 : 0);
        value.push_back(static_cast<uint8_t>(c.value >> 8));
        value.push_back(static_cast<uint8_t>(c.value));
      }
      break;
    case TargetKind::Timer:
      for (size_t i = 0; i < t.count; ++i) {
        const Timer& tm = mem.Timers()[t.first + i];
        // An element takes 5 bytes here, status and a 32-bit value; other timer areas send only
        // the low 16 bits. Counters differ likewise, with 3 bytes against 2.
        if (t.area == area::kTimer200) {
          value.push_back(tm.done ? 1 : 0);
          value.push_back(static_cast<uint8_t>(tm.value >> 24));
          value.push_back(static_cast<uint8_t>(tm.value >> 16));
        }
        value.push_back(static_cast<uint8_t>(tm.value >> 8));
        value.push_back(static_cast<uint8_t>(tm.value));
      }
      break;
  }
  data.U8(kItemOk);
  data.U8(t.replyTs);
  // Reply PDUs are at most a few hundred bytes, so bit lengths fit; larger
  // items are refused by the PDU size check before this reply is sent.
  size_t len = t.kind == TargetKind::Bit ? 1 : lengthInBits(t.replyTs) ? value.size() * 8 : value.size();
  data.U16(static_cast<uint32_t>(std::min<size_t>(len, 0xFFFF)));
  data.Append(value);
  // The fill byte keeps the next item on an even offset and is not part of the length above.
  if (value.size() % 2 == 1 && !last) data.U8(0);
}

// Adds one to each read counter that an answered item of a reply took, once
// per request, and tells the values the reply carried.
std::vector<CountedRead> countReads(const std::vector<Target>& answered, Memory& mem) {
  std::vector<CountedRead> out;
  Bytes& v = *mem.Find(area::kDB, Memory::kVMemoryDB);
  for (size_t at : mem.Plc().readCounters) {
    // One touched byte is enough, and any_of makes several items on the same counter add just one.
    // A counter at 100 is taken by a 1-byte item at 103, not by one starting at 104.
    const bool taken = std::any_of(answered.begin(), answered.end(), [&](const Target& t) {
      return t.area == area::kDB && t.db == Memory::kVMemoryDB && t.first < at + 4 && at < t.first + t.count;
    });
    if (!taken) continue;
    const uint32_t value = uint32_t(v[at]) << 24 | uint32_t(v[at + 1]) << 16 | uint32_t(v[at + 2]) << 8 | v[at + 3];
    const uint32_t next = value + 1;
    for (int i = 0; i < 4; ++i) v[at + static_cast<size_t>(i)] = static_cast<uint8_t>(next >> (24 - 8 * i));
    out.push_back({at, value});
  }
  return out;
}

Bytes read(uint16_t ref, std::span<const uint8_t> param, const Session& s, Memory& mem, size_t& items,
           std::vector<CountedRead>& counted) {
  auto specs = parseItems(param);
  if (!specs) return errorReply(ref, kFuncRead, kErrSyntax);
  items = specs->size();
  if (specs->size() > kMaxItems) return errorReply(ref, kFuncRead, kErrPduSize);
  ReplyBuilder data;
  std::vector<Target> answered;
  for (size_t i = 0; i < specs->size(); ++i) {
    Target t = resolve((*specs)[i], mem);
    // Stop building once the reply cannot fit: it is refused as a whole.
    if (data.Size() > s.pdu) break;
    appendRead(data, t, mem, i + 1 == specs->size());
    if (t.code == kItemOk) answered.push_back(t);
  }
  Bytes body = data.Take();
  // At a PDU size of 240 the body may take 226 bytes, which is one item with 222 bytes of value.
  if (kHeaderSize + 2 + body.size() > s.pdu) return errorReply(ref, kFuncRead, kErrPduSize);
  // Must follow both the copying of the values and the size check: the reply carries the count
  // before the increment, and a refused read counts nothing.
  counted = countReads(answered, mem);
  ReplyBuilder b;
  b.Header(ref, 2, body.size(), 0);
  b.U8(kFuncRead);
  b.U8(static_cast<uint32_t>(specs->size()));
  b.Append(body);
  return b.Take();
}

struct WriteData {
  uint8_t ts = 0;
  uint16_t len = 0;
  std::span<const uint8_t> bytes;
};

uint8_t applyWrite(const Target& t, const WriteData& d, Memory& mem) {
  if (t.code != kItemOk) return t.code;
  switch (t.kind) {
    case TargetKind::Bit: {
      if (d.ts != kDtBit || d.len != 1 || d.bytes.size() != 1) return kItemInconsistent;
      (void)mem.WriteBit(t.area, t.db, t.first, t.bit, (d.bytes[0] & 1) != 0);
      return kItemOk;
    }
    case TargetKind::Bytes: {
      // write rounds a bit length up to whole bytes, so 12 bits arrive as 2 bytes; the remainder
      // test refuses them here.
      bool sized = (d.ts == kDtByte || d.ts == kDtInt || d.ts == kDtDint) ? d.len % 8 == 0
                                                                          : d.ts == kDtReal || d.ts == kDtOctets;
      if (!sized || d.bytes.size() != t.count) return kItemInconsistent;
      (void)mem.Write(t.area, t.db, t.first, d.bytes);
      return kItemOk;
    }
    case TargetKind::Counter:
    case TargetKind::Timer: {
      bool sized = d.ts == kDtOctets || (d.ts == kDtByte && d.len % 8 == 0);
      size_t each = writeElementSize(t.area);
      if (!sized || d.bytes.size() != each * t.count) return kItemInconsistent;
      for (size_t i = 0; i < t.count; ++i) {
        Reader r(d.bytes.subspan(i * each, each));
        if (t.kind == TargetKind::Counter) {
          mem.Counters()[t.first + i].value = *r.U16();
        } else {
          // The high word comes first: 0x0001 then 0x86A0 gives 100000. With 2-byte elements the
          // upper 16 bits of the timer are cleared.
          uint32_t v = each == 4 ? static_cast<uint32_t>(*r.U16()) << 16 : 0;
          mem.Timers()[t.first + i].value = v | *r.U16();
        }
      }
      return kItemOk;
    }
  }
  return kItemType;
}

// Works in two passes: all values are parsed before memory is touched, so a syntax error in the
// last item leaves everything unwritten.
Bytes write(uint16_t ref, std::span<const uint8_t> param, std::span<const uint8_t> data, Memory& mem, size_t& items) {
  auto specs = parseItems(param);
  if (!specs) return errorReply(ref, kFuncWrite, kErrSyntax);
  items = specs->size();
  if (specs->size() > kMaxItems) return errorReply(ref, kFuncWrite, kErrPduSize);
  std::vector<WriteData> values;
  Reader r(data);
  for (size_t i = 0; i < specs->size(); ++i) {
    WriteData d;
    auto rc = r.U8();
    auto ts = r.U8();
    auto len = r.U16();
    if (!rc || !ts || !len) return errorReply(ref, kFuncWrite, kErrSyntax);
    d.ts = *ts;
    d.len = *len;
    size_t n = lengthInBits(d.ts) ? (d.len + 7u) / 8u : d.len;
    auto bytes = r.Take(n);
    if (!bytes) return errorReply(ref, kFuncWrite, kErrSyntax);
    d.bytes = *bytes;
    bool last = i + 1 == specs->size();
    // The fill byte after the last item is optional; clients differ.
    if (n % 2 == 1 && !last && !r.Skip(1)) return errorReply(ref, kFuncWrite, kErrSyntax);
    values.push_back(d);
  }
  ReplyBuilder b;
  // One return code per item makes the reply at most 12 + 2 + 20 = 34 bytes, which is below
  // kMinPdu, so no size check follows.
  b.Header(ref, 2, specs->size(), 0);
  b.U8(kFuncWrite);
  b.U8(static_cast<uint32_t>(specs->size()));
  // Items are applied in order. A failed one does not stop the rest, and where two overlap the
  // later one wins.
  for (size_t i = 0; i < specs->size(); ++i) b.U8(applyWrite(resolve((*specs)[i], mem), values[i], mem));
  return b.Take();
}

}  // namespace

JobReply AnswerJob(std::span<const uint8_t> pdu, Session& session, Memory& memory) {
  Reader r(pdu);
  auto proto = r.U8();
  auto rosctr = r.U8();
  r.Skip(2);  // redundancy identification
  auto ref = r.U16();
  auto parlen = r.U16();
  auto datlen = r.U16();
  JobReply out;
  if (!datlen || *proto != 0x32) {
    out.drop = true;
    return out;
  }
  // Acknowledgements sent by the peer need no answer.
  if (*rosctr != 0x01 && *rosctr != 0x07) return out;
  auto func = r.U8();
  uint8_t f = func.value_or(0);
  // The kind is set before the checks below, so a refused job still reports it; userdata, start
  // and stop stay Other.
  if (*rosctr == 0x01 && f == kFuncSetup) out.kind = JobKind::Setup;
  if (*rosctr == 0x01 && f == kFuncRead) out.kind = JobKind::Read;
  if (*rosctr == 0x01 && f == kFuncWrite) out.kind = JobKind::Write;
  // Userdata has a 10-byte header too, so the same length check applies.
  if (!func || size_t{10} + *parlen + *datlen != pdu.size()) {
    out.s7 = errorReply(*ref, f, kErrSyntax);
    return out;
  }
  if (pdu.size() > session.pdu) {
    out.s7 = errorReply(*ref, f, kErrPduSize);
    return out;
  }
  // In range because the check above demanded an exact match: a read of one S7ANY item has 14
  // parameter bytes and 24 in total.
  auto param = pdu.subspan(10, *parlen);
  auto data = pdu.subspan(10 + *parlen, *datlen);
  if (*rosctr == 0x07) {
    out.s7 = AnswerUserData(*ref, param, data, session, memory);
    return out;
  }
  if (f == kFuncStart || f == kFuncStop) {
    out.s7 = AnswerRunControl(*ref, f, param, session, memory);
    return out;
  }
  switch (out.kind) {
    case JobKind::Setup: out.s7 = setup(*ref, param, session); break;
    case JobKind::Read: out.s7 = read(*ref, param, session, memory, out.items, out.counted); break;
    case JobKind::Write: out.s7 = write(*ref, param, data, memory, out.items); break;
    case JobKind::Other: out.s7 = errorReply(*ref, f, kErrNoFunction); break;
  }
  return out;
}

}  // namespace plcsim
