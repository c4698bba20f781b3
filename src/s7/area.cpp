// Single-area reads and writes, split into chunks that fit the PDU length.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "s7/client.h"
#include "s7/errors.h"
#include "s7/wire.h"

namespace s7 {
namespace {

// Sets the read chunk size: a PDU length of 240 leaves 222 data bytes for each request.
constexpr int kReadOverhead = 18;   // reply bytes besides the data of one read item
// At a PDU length of 240 a write carries 205 data bytes, fewer than a read, because here the data
// shares the request with the item specification.
constexpr int kWriteOverhead = 35;  // request bytes besides the data of one write item
constexpr size_t kWriteReplySize = 22;
// Counters are numbered in 16 bits; larger amounts are caller errors.
constexpr int kMaxCounters = 0xFFFF;

// Transfer shape after the common preparation.
struct Transfer {
  // After prepare this is S7WLByte for everything but bits, timers and counters, whatever word
  // length the caller passed.
  int wordLen;
  int64_t amount;  // elements
  int elemSize;    // bytes per element
  int64_t bytes() const { return amount * elemSize; }
  bool elementAddressed() const { return wordLen == S7WLBit || wordLen == S7WLTimer || wordLen == S7WLCounter; }
};

// Reduces every request to one of three shapes: a single bit, two-byte timer or counter elements,
// or plain bytes. Ten double words become 40 elements of one byte, so the chunking below needs no
// knowledge of the original type.
core::Error prepare(int area, int amount, int wordLen, size_t bufferSize, Transfer& t) {
  // The area overrides the caller's word length, so timers and counters are addressed by element
  // number even when bytes were asked for.
  if (area == S7AreaTM) wordLen = S7WLTimer;
  if (area == S7AreaCT) wordLen = S7WLCounter;
  int size = dataSizeByte(wordLen);
  // An unknown word length would otherwise become a transfer of zero bytes, which sends nothing
  // and reports success.
  if (size == 0) return NewError(errIsoInvalidDataSize);
  if (amount < 0) return NewError(errCliInvalidParams);
  if (wordLen == S7WLBit) {
    t = {wordLen, 1, size};  // one bit per call
  } else if (wordLen == S7WLTimer || wordLen == S7WLCounter) {
    t = {wordLen, amount, size};
  } else {
    // The product is taken in 64 bits, since a large amount times four can exceed an int.
    t = {S7WLByte, int64_t(amount) * size, 1};
  }
  // Checked for the whole transfer before the first request goes out; the chunks then index the
  // buffer by offset without checking again.
  if (static_cast<int64_t>(bufferSize) < t.bytes()) return NewError(errCliBufferTooSmall);
  return {};
}

// Splits a transfer into chunks of as many elements as fit in the PDU beside
// `overhead` bytes and runs `chunk(elements, address, offset, bytes)` for each,
// stopping at the first error. The next chunk starts after the elements just
// moved (bytes for byte transfers, element numbers for timers and counters).
template <typename Chunk>
core::Error forEachChunk(const Transfer& t, int pduLength, int overhead, int start, Chunk&& chunk) {
  // Whole elements only: with a PDU length of 240 a timer read fits 222 / 2 = 111 timers.
  const int64_t capacity = (int64_t(pduLength) - overhead) / t.elemSize;
  // Without this a capacity of zero would never reduce the remaining count and the loop would not
  // end. An amount of zero passes, sends nothing and succeeds.
  if (t.amount > 0 && capacity <= 0) return NewError(errCliSizeOverPDU);
  int64_t address = start;
  size_t offset = 0;
  for (int64_t remaining = t.amount; remaining > 0;) {
    const int64_t elements = std::min(remaining, capacity);
    const size_t bytes = static_cast<size_t>(elements * t.elemSize);
    // Earlier chunks are not undone: after an error a read has filled the front of the buffer, and
    // a write has already changed the PLC up to this chunk.
    if (auto err = chunk(elements, address, offset, bytes)) return err;
    offset += bytes;
    remaining -= elements;
    // Reading 500 bytes from byte 100 at a PDU length of 240 takes chunks of 222, 222 and 56 bytes
    // at addresses 100, 322 and 544.
    address += elements;
  }
  return {};
}

// The job header and the one variable specification shared by read and write requests.
void putItemHeader(ByteWriter& w, uint8_t function, const Transfer& t, int64_t elements, int area, int dbNumber,
                   int64_t address) {
  PutJobHeader(w, function, 1);
  // Byte transfers address bits; bits, timers and counters give the address as is.
  const int64_t field = t.elementAddressed() ? address : address * 8;
  // Byte 100 of a data block goes out as 800, timer 5 as 5. The block number is sent as 0 for
  // every area but data blocks.
  PutVarSpec(w, VarSpec{static_cast<uint8_t>(t.elementAddressed() ? t.wordLen : S7WLByte),
                        static_cast<uint16_t>(elements), static_cast<uint16_t>(area == S7AreaDB ? dbNumber : 0),
                        static_cast<uint8_t>(area), static_cast<uint32_t>(field)});
}

}  // namespace

// Zero marks an unknown word length; prepare turns it into an error.
int dataSizeByte(int wordLen) {
  switch (wordLen) {
    case S7WLBit:
    case S7WLByte:
    case S7WLChar: return 1;
    case S7WLWord:
    case S7WLInt:
    case S7WLTimer:
    case S7WLCounter: return 2;
    case S7WLDWord:
    case S7WLDInt:
    case S7WLReal: return 4;
    default: return 0;
  }
}

// Differs from dataSizeByte where the reply holds more than the value, and counts an unknown word
// length as 1 instead of 0.
int replyElementSize(int wordLen) {
  if (wordLen == S7WLCounter) return 3;
  if (wordLen == S7WLTimer200) return 5;
  return std::max(dataSizeByte(wordLen), 1);
}

int64_t AreaReadChunkBytes(int pduLength) { return std::max<int64_t>(int64_t(pduLength) - kReadOverhead, 0); }

core::Error ClientImpl::readArea(int area, int dbNumber, int start, int amount, int wordLen,
                                 std::span<uint8_t> buffer) {
  Transfer t{};
  if (auto err = prepare(area, amount, wordLen, buffer.size(), t)) return err;
  return forEachChunk(t, pduLength(), kReadOverhead, start,
                      [&](int64_t elements, int64_t address, size_t offset, size_t bytes) -> core::Error {
                        ByteWriter w;
                        w.Reserve(kJobHeaderSize + kRequestItemSize);
                        putItemHeader(w, kFunctionRead, t, elements, area, dbNumber, address);
                        FinishFrame(w);

                        auto ex = send(w.View());
                        if (ex.Err) return ex.Err;
                        ByteReader r(ex.Reply);
                        auto rc = r.U8At(kAckItemsAt);
                        // The item's return code must be present and the reply must reach the data
                        // position; the size received is put into the error text.
                        if (r.Size() < kReadDataAt || !rc) {
                          return NewError(errIsoInvalidDataSize,
                                          fmt::format("{}'{}'", ErrorText(errIsoInvalidDataSize), r.Size()));
                        }
                        // The exchange can succeed while the PLC refuses the item. Any code but
                        // 0xFF ends the whole read, including the chunks still to come.
                        if (*rc != 0xFF) return NewError(ItemError(*rc));
                        // Counter replies carry their data one byte later.
                        const size_t dataAt = area == S7AreaCT ? kReadDataAt + 1 : kReadDataAt;
                        // A reply that carries fewer bytes than asked for is refused: zeros in
                        // their place would pass for a real reading.
                        auto data = r.SliceAt(dataAt, bytes);
                        if (!data) return NewError(errCliInvalidDataSizeRecvd);
                        std::copy(data->begin(), data->end(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
                        return {};
                      });
}

core::Error ClientImpl::writeArea(int area, int dbNumber, int start, int amount, int wordLen,
                                  std::span<const uint8_t> buffer) {
  Transfer t{};
  if (auto err = prepare(area, amount, wordLen, buffer.size(), t)) return err;
  const int ts = t.wordLen == S7WLBit ? 0x03 : (t.wordLen == S7WLTimer ? 0x09 : 0x04);
  return forEachChunk(t, pduLength(), kWriteOverhead, start,
                      [&](int64_t elements, int64_t address, size_t offset, size_t d) -> core::Error {
                        ByteWriter w;
                        w.Reserve(kWriteOverhead + d);
                        putItemHeader(w, kFunctionWrite, t, elements, area, dbNumber, address);
                        // Fills in a field of the header already written, so it must follow
                        // putItemHeader. The 4 counts the bytes put before the data: one, one and
                        // a two-byte length.
                        w.PutU16At(kDataLengthAt, static_cast<uint32_t>(d + 4));
                        w.U8(0x00);
                        w.U8(ts);
                        // Byte transfers state their length in bits: 10 bytes are announced as 80.
                        // A single bit is announced as 1.
                        w.U16(static_cast<uint32_t>(t.elementAddressed() ? d : d * 8));
                        w.Append(buffer.subspan(offset, d));
                        FinishFrame(w);

                        auto ex = send(w.View());
                        if (ex.Err) return ex.Err;
                        ByteReader r(ex.Reply);
                        auto rc = r.U8At(kAckItemsAt);
                        // The answer to a one-item write has a fixed size, so any other length is
                        // refused, where a read only sets a minimum.
                        if (r.Size() != kWriteReplySize || !rc) return NewError(errIsoInvalidPDU);
                        if (*rc != 0xFF) return NewError(ItemError(*rc));
                        return {};
                      });
}

// This and the wrappers below move plain bytes: start is a byte offset and size a byte count. The
// buffer may be larger than size; only its first size bytes are used.
core::Error ClientImpl::AGReadDB(int dbNumber, int start, int size, std::span<uint8_t> buffer) {
  return readArea(S7AreaDB, dbNumber, start, size, S7WLByte, buffer);
}
core::Error ClientImpl::AGReadMB(int start, int size, std::span<uint8_t> buffer) {
  return readArea(S7AreaMK, 0, start, size, S7WLByte, buffer);
}
core::Error ClientImpl::AGReadEB(int start, int size, std::span<uint8_t> buffer) {
  return readArea(S7AreaPE, 0, start, size, S7WLByte, buffer);
}
core::Error ClientImpl::AGReadAB(int start, int size, std::span<uint8_t> buffer) {
  return readArea(S7AreaPA, 0, start, size, S7WLByte, buffer);
}
core::Error ClientImpl::AGWriteDB(int dbNumber, int start, int size, std::span<const uint8_t> buffer) {
  return writeArea(S7AreaDB, dbNumber, start, size, S7WLByte, buffer);
}
core::Error ClientImpl::AGWriteMB(int start, int size, std::span<const uint8_t> buffer) {
  return writeArea(S7AreaMK, 0, start, size, S7WLByte, buffer);
}
core::Error ClientImpl::AGWriteEB(int start, int size, std::span<const uint8_t> buffer) {
  return writeArea(S7AreaPE, 0, start, size, S7WLByte, buffer);
}
core::Error ClientImpl::AGWriteAB(int start, int size, std::span<const uint8_t> buffer) {
  return writeArea(S7AreaPA, 0, start, size, S7WLByte, buffer);
}

// Timers come back as two bytes each; the caller gets the first byte of each.
core::Error ClientImpl::AGReadTM(int start, int amount, std::span<uint8_t> buffer) {
  // Must come before the casts below, where a negative amount would turn into a huge size.
  if (amount < 0) return NewError(errCliInvalidParams);
  if (buffer.size() < static_cast<size_t>(amount)) return NewError(errCliBufferTooSmall);
  Bytes scratch(static_cast<size_t>(amount) * 2);
  if (auto err = readArea(S7AreaTM, 0, start, amount, S7WLTimer, scratch)) return err;
  // With scratch holding 12 34 56 78 for two timers, the caller gets 12 56. The buffer therefore
  // needs one byte per timer, not two.
  for (int c = 0; c < amount; ++c) buffer[c] = scratch[2 * size_t(c)];
  return {};
}

// The counterpart of AGReadTM: each caller byte becomes the first of two and the second stays
// zero, so 05 07 is sent as 05 00 07 00.
static core::Error writeTwoByteElements(ClientImpl& c, int area, int start, int amount,
                                        std::span<const uint8_t> buffer) {
  if (amount < 0) return NewError(errCliInvalidParams);
  if (buffer.size() < static_cast<size_t>(amount)) return NewError(errCliBufferTooSmall);
  Bytes scratch(static_cast<size_t>(amount) * 2, 0);
  for (int i = 0; i < amount; ++i) scratch[2 * size_t(i)] = buffer[i];
  // The area is passed as the word length too; prepare replaces it with the one belonging to the
  // timer or counter area.
  return c.writeArea(area, 0, start, amount, area, scratch);
}

core::Error ClientImpl::AGWriteTM(int start, int amount, std::span<const uint8_t> buffer) {
  return writeTwoByteElements(*this, S7AreaTM, start, amount, buffer);
}

core::Error ClientImpl::AGWriteCT(int start, int amount, std::span<const uint8_t> buffer) {
  return writeTwoByteElements(*this, S7AreaCT, start, amount, buffer);
}

core::Error ClientImpl::AGReadCT(int start, int amount, std::span<uint8_t> buffer) {
  // The upper limit is applied before scratch is allocated, which bounds it to 131070 bytes.
  if (amount < 0 || amount > kMaxCounters) return NewError(errCliInvalidParams);
  Bytes scratch(static_cast<size_t>(amount) * 2);
  if (auto err = readArea(S7AreaCT, 0, start, amount, S7WLCounter, scratch)) return err;
  if (buffer.size() == 2 && scratch.size() > 2) {
    buffer[0] = scratch[0];
    buffer[1] = scratch[1];
  } else if (buffer.size() == 1 && scratch.size() > 1) {
    buffer[0] = scratch[1];
  }
  return {};
}

}  // namespace s7
