/*
 * Checks how the client turns reads and writes of PLC memory into request frames, splits them to
 * fit the PDU length and judges the replies. A test sets the fake handler's reply function or
 * queues replies, calls the client, then inspects the recorded requests and the caller's buffer.
 * Offsets count from the first byte of the frame: function code at 17, then word length, count,
 * block number, area and address at 22, 23, 25, 27 and 28. Recorded requests pile up until
 * cleared, so tests look at the last one or clear between calls.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "s7/client.h"
#include "s7_test_util.h"

namespace {

using s7::Bytes;
using s7test::AreaReadReply;
using s7test::U16;
using s7test::U24;
using s7test::WriteReply;

// A PLC stand-in whose memory is a counting pattern: each read answers the
// requested bytes (byte i = (address + i) & 0xFF), each write is acknowledged.
struct AreaFixture : ::testing::Test {
  // Must stay declared ahead of cl: members are initialised in declaration order and cl is built
  // from this pointer. The 240 is the PDU length from which the chunk sizes below are worked out.
  std::shared_ptr<s7test::FakeHandler> fake = std::make_shared<s7test::FakeHandler>(240);
  s7::ClientImpl cl{fake};

  void answerReads() {
    fake->respond = [](const Bytes& req) -> core::Result<Bytes> {
      const size_t n = U16(req, 23);
      const bool byteAddressed = req.at(22) == 0x02;
      // Byte transfers carry a bit address, so a read at byte 322 arrives as 2576 and is divided
      // back to 322; timers, counters and bits carry their own number undivided.
      const uint32_t start = byteAddressed ? U24(req, 28) / 8 : U24(req, 28);
      // Counters come with a status byte ahead of each 16-bit value, as from a PLC.
      const size_t bytes = req.at(22) == 0x1E ? n * 3 : req.at(22) == 0x1D ? n * 2 : n;
      Bytes data(bytes);
      // The cast keeps the low eight bits: address 322 yields 66, the same value as 100 + 222, so
      // a chunk put at the wrong place in the buffer shows up.
      for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(start + i);
      return AreaReadReply(data);
    };
  }
  void answerWrites() {
    fake->respond = [](const Bytes&) -> core::Result<Bytes> { return WriteReply({0xFF}); };
  }
};

TEST_F(AreaFixture, ReadDBIsChunkedByThePDULength) {
  answerReads();
  Bytes buf(500);
  ASSERT_FALSE(cl.AGReadDB(7, 100, 500, buf));
  ASSERT_EQ(fake->requests.size(), 3u);
  // A read chunk may fill the PDU less 18 bytes, 240 - 18 = 222; 500 bytes then take 222 + 222 +
  // 56, starting at 100, 322 and 544.
  const size_t sizes[] = {222, 222, 56};
  const uint32_t starts[] = {100, 322, 544};
  for (size_t i = 0; i < 3; ++i) {
    const Bytes& r = fake->requests[i];
    ASSERT_EQ(r.size(), 31u);
    EXPECT_EQ(U16(r, 2), 31);
    EXPECT_EQ(r[17], 0x04);
    EXPECT_EQ(r[22], 0x02);
    EXPECT_EQ(U16(r, 23), sizes[i]);
    EXPECT_EQ(U16(r, 25), 7);
    EXPECT_EQ(r[27], 0x84);
    EXPECT_EQ(U24(r, 28), starts[i] * 8);
  }
  for (size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(buf[i], static_cast<uint8_t>(100 + i)) << i;
}

TEST_F(AreaFixture, WriteDBIsChunkedByThePDULength) {
  answerWrites();
  Bytes data(500);
  std::iota(data.begin(), data.end(), 0);
  ASSERT_FALSE(cl.AGWriteDB(3, 10, 500, data));
  ASSERT_EQ(fake->requests.size(), 3u);
  // A write carries its data in the request, with 35 bytes ahead of it, so 240 - 35 = 205 fit; 205
  // + 205 + 90 = 500.
  const size_t sizes[] = {205, 205, 90};
  size_t offset = 0;
  for (size_t i = 0; i < 3; ++i) {
    const Bytes& r = fake->requests[i];
    const size_t d = sizes[i];
    ASSERT_EQ(r.size(), 35 + d);
    EXPECT_EQ(U16(r, 2), 35 + d);
    EXPECT_EQ(U16(r, 13), 14);
    // The data part counts a four-byte item head as well as the payload, so a 205-byte chunk
    // announces 209; the parameter part stays at 14.
    EXPECT_EQ(U16(r, 15), d + 4);
    EXPECT_EQ(r[17], 0x05);
    EXPECT_EQ(U16(r, 23), d);
    EXPECT_EQ(U16(r, 25), 3);
    EXPECT_EQ(U24(r, 28), (10 + offset) * 8);
    EXPECT_EQ(r[31], 0x00);
    EXPECT_EQ(r[32], 0x04);
    // With transport size 0x04 the length is in bits: 205 bytes are announced as 1640.
    EXPECT_EQ(U16(r, 33), d * 8);
    EXPECT_TRUE(std::equal(r.begin() + 35, r.end(), data.begin() + offset));
    offset += d;
  }
}

TEST_F(AreaFixture, AreaOperationsAddressTheirArea) {
  answerReads();
  Bytes buf(4);
  struct Case {
    const char* name;
    std::function<core::Error()> op;
    uint8_t area;
  };
  // The lambdas hold buf by reference, so it has to outlive both tables, and the writes further
  // down send the 2, 3, 4, 5 left by the last read.
  const std::vector<Case> reads = {
      {"AGReadMB", [&] { return cl.AGReadMB(2, 4, buf); }, 0x83},
      {"AGReadEB", [&] { return cl.AGReadEB(2, 4, buf); }, 0x81},
      {"AGReadAB", [&] { return cl.AGReadAB(2, 4, buf); }, 0x82},
  };
  for (const auto& c : reads) {
    fake->requests.clear();
    ASSERT_FALSE(c.op()) << c.name;
    ASSERT_EQ(fake->requests.size(), 1u);
    EXPECT_EQ(fake->requests[0][27], c.area) << c.name;
    EXPECT_EQ(U16(fake->requests[0], 25), 0) << c.name;
    EXPECT_EQ(buf, (Bytes{2, 3, 4, 5})) << c.name;
  }
  answerWrites();
  const std::vector<Case> writes = {
      {"AGWriteMB", [&] { return cl.AGWriteMB(2, 4, buf); }, 0x83},
      {"AGWriteEB", [&] { return cl.AGWriteEB(2, 4, buf); }, 0x81},
      {"AGWriteAB", [&] { return cl.AGWriteAB(2, 4, buf); }, 0x82},
  };
  for (const auto& c : writes) {
    fake->requests.clear();
    ASSERT_FALSE(c.op()) << c.name;
    EXPECT_EQ(fake->requests.at(0)[27], c.area) << c.name;
    EXPECT_EQ(fake->requests.at(0).size(), 39u) << c.name;
  }
}

TEST_F(AreaFixture, WordLengthsBecomeByteTransfersExceptBitsTimersCounters) {
  answerReads();
  Bytes buf(8);
  // Three words from byte 10 go out as 3 * 2 = 6 bytes at bit address 80, since the amount counts
  // words while the start counts bytes.
  ASSERT_FALSE(cl.readArea(0x84, 1, 10, 3, s7::S7WLWord, buf));
  EXPECT_EQ(fake->requests.back()[22], 0x02);
  EXPECT_EQ(U16(fake->requests.back(), 23), 6);
  EXPECT_EQ(U24(fake->requests.back(), 28), 80u);

  // A bit read moves one bit whatever the amount; the address is the bit address.
  ASSERT_FALSE(cl.readArea(0x83, 0, 8 * 5 + 3, 9, s7::S7WLBit, buf));
  EXPECT_EQ(fake->requests.back()[22], 0x01);
  EXPECT_EQ(U16(fake->requests.back(), 23), 1);
  EXPECT_EQ(U24(fake->requests.back(), 28), 43u);

  // The area decides the word length of timers and counters.
  ASSERT_FALSE(cl.readArea(0x1E, 0, 4, 2, s7::S7WLByte, buf));
  EXPECT_EQ(fake->requests.back()[22], 0x1E);
  EXPECT_EQ(U16(fake->requests.back(), 23), 2);
  EXPECT_EQ(U24(fake->requests.back(), 28), 4u);
}

TEST_F(AreaFixture, TimerReadsAdvanceByElements) {
  answerReads();
  fake->pdu = 30;  // (30 - 18) / 2 = 6 timers per chunk
  Bytes buf(10);
  ASSERT_FALSE(cl.AGReadTM(20, 10, buf));
  ASSERT_EQ(fake->requests.size(), 2u);
  EXPECT_EQ(U24(fake->requests[0], 28), 20u);
  EXPECT_EQ(U16(fake->requests[0], 23), 6);
  EXPECT_EQ(U24(fake->requests[1], 28), 26u) << "the second chunk starts after six timers";
  // Ten timers less the six of the first chunk. The fake counts bytes up from the timer number, so
  // this reply runs from 26 to 33 and repeats values of the first, which ran from 20 to 31.
  EXPECT_EQ(U16(fake->requests[1], 23), 4);
  // Each caller byte is the first byte of a timer's two bytes.
  EXPECT_EQ(buf, (Bytes{20, 22, 24, 26, 28, 30, 26, 28, 30, 32}));
}

TEST_F(AreaFixture, TimerAndCounterWritesSendTwoBytesPerElement) {
  answerWrites();
  // One caller byte stands for one timer and is sent as two, itself and then a zero, so two timers
  // take four bytes.
  ASSERT_FALSE(cl.AGWriteTM(3, 2, Bytes{0xAA, 0xBB}));
  const Bytes& tm = fake->requests.back();
  EXPECT_EQ(tm[22], 0x1D);
  EXPECT_EQ(tm[27], 0x1D);
  // Transport size 0x09 counts the length in bytes, hence 4 here and not 32.
  EXPECT_EQ(tm[32], 0x09);
  EXPECT_EQ(U16(tm, 33), 4);
  EXPECT_EQ(Bytes(tm.begin() + 35, tm.end()), (Bytes{0xAA, 0, 0xBB, 0}));

  ASSERT_FALSE(cl.AGWriteCT(3, 1, Bytes{0x07}));
  const Bytes& ct = fake->requests.back();
  EXPECT_EQ(ct[22], 0x1E);
  EXPECT_EQ(ct[32], 0x04);
  EXPECT_EQ(U16(ct, 33), 2);
  EXPECT_EQ(Bytes(ct.begin() + 35, ct.end()), (Bytes{0x07, 0}));

  // Bit 17 is byte 2, bit 1; transport size 0x03 counts bits, so a single bit is sent with length
  // 1.
  ASSERT_FALSE(cl.writeArea(0x83, 0, 17, 1, s7::S7WLBit, Bytes{1}));
  EXPECT_EQ(fake->requests.back()[32], 0x03);
  EXPECT_EQ(U16(fake->requests.back(), 33), 1);
}

TEST_F(AreaFixture, CounterReadCopiesByBufferLength) {
  // Counter data starts one byte later (offset 26) in the reply.
  fake->respond = [](const Bytes&) -> core::Result<Bytes> { return AreaReadReply({0x00, 0x12, 0x34, 0x56, 0x78}); };
  struct Case {
    int amount;
    size_t bufLen;
    Bytes want;
  };
  const std::vector<Case> cases = {
      {1, 2, {0xEE, 0xEE}},  // scratch of 2 bytes: untouched
      {1, 1, {0x34}},        // second byte of the counter
      {2, 2, {0x12, 0x34}},
      {2, 3, {0xEE, 0xEE, 0xEE}},
  };
  for (const auto& c : cases) {
    // 0xEE appears nowhere in the reply, so a byte that still holds it was not written.
    Bytes buf(c.bufLen, 0xEE);
    ASSERT_FALSE(cl.AGReadCT(0, c.amount, buf)) << c.amount << "/" << c.bufLen;
    EXPECT_EQ(buf, c.want) << c.amount << "/" << c.bufLen;
  }
}

TEST_F(AreaFixture, ReadReplyChecks) {
  struct Case {
    const char* name;
    Bytes reply;
    std::string err;
  };
  Bytes twenty(20, 0);
  // The length field agrees with the 20 bytes, so the refusal comes from the size: read data
  // begins at offset 25, and frames of 20 or 22 bytes end before it.
  twenty[3] = 20;
  const std::vector<Case> cases = {
      {"20 bytes", twenty, "ISO : Invalid Buffer passed to Send/Receive'20'"},
      {"22 bytes", WriteReply({0xFF}), "ISO : Invalid Buffer passed to Send/Receive'22'"},
      {"address out of range", AreaReadReply({1, 2}, 0x05), "CPU : Address out of range"},
      {"invalid transport size", AreaReadReply({1, 2}, 0x06), "CPU : Invalid Transport size"},
      {"data size mismatch", AreaReadReply({1, 2}, 0x07), "CPU : Data size mismatch"},
      {"missing data block", AreaReadReply({1, 2}, 0x0A), "CPU : Item not available"},
      {"unknown code", AreaReadReply({1, 2}, 0x11), "CLI : function refused by CPU (Unknown error)"},
      {"code 0", AreaReadReply({1, 2}, 0x00), "CLI : function refused by CPU (Unknown error)"},
  };
  for (const auto& c : cases) {
    fake->replies = {c.reply};
    Bytes buf(2);
    EXPECT_EQ(cl.AGReadDB(1, 0, 2, buf).Message(), c.err) << c.name;
  }
}

// A counter answered with item code 0x00 has no value: the buffer would keep
// whatever it held and pass for a reading.
TEST_F(AreaFixture, CounterReadWithItemCodeZeroFails) {
  fake->replies = {AreaReadReply({0x00, 0x12, 0x34}, 0x00)};
  Bytes buf(1, 0xEE);
  EXPECT_EQ(cl.AGReadCT(0, 2, buf).Message(), "CLI : function refused by CPU (Unknown error)");
  EXPECT_EQ(buf, Bytes{0xEE});
}

TEST_F(AreaFixture, FirstFailingChunkEndsTheRead) {
  Bytes first(222, 0x5A);
  fake->replies = {AreaReadReply(first), AreaReadReply({}, 0x05)};
  Bytes buf(500, 0);
  // On error the caller's buffer may be partly filled: offset 221 is the last byte of the first
  // chunk, 222 the first of the refused one. The third chunk is not requested.
  EXPECT_EQ(cl.AGReadDB(1, 0, 500, buf).Message(), "CPU : Address out of range");
  EXPECT_EQ(fake->requests.size(), 2u);
  EXPECT_EQ(buf[221], 0x5A) << "bytes of earlier chunks stay";
  EXPECT_EQ(buf[222], 0x00);
}

// Missing bytes would otherwise read as zeros and pass for a real value.
TEST_F(AreaFixture, ReplyShorterThanAskedIsAnError) {
  fake->replies = {AreaReadReply({9, 9})};
  Bytes buf(4, 0xEE);
  // Two data bytes came for four asked. The length is checked before copying, so 0xEE is still
  // there.
  EXPECT_EQ(cl.AGReadDB(1, 0, 4, buf).Message(), "CLI : Invalid data size received");
  EXPECT_EQ(buf, (Bytes{0xEE, 0xEE, 0xEE, 0xEE})) << "nothing of a short reply is taken";
}

TEST_F(AreaFixture, WriteReplyChecks) {
  struct Case {
    const char* name;
    Bytes reply;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"success", WriteReply({0xFF}), ""},
      {"not 22 bytes", AreaReadReply({1}), "ISO : Invalid PDU received"},
      {"address out of range", WriteReply({0x05}), "CPU : Address out of range"},
      // 0x00 is a reserved item code, not a success.
      {"code 0", WriteReply({0x00}), "CLI : function refused by CPU (Unknown error)"},
  };
  // Message() of a success is the empty string, which lets one comparison cover both outcomes. A
  // read reply with one data byte is 25 + 1 = 26 bytes, so it fails the size check for writes.
  for (const auto& c : cases) {
    fake->replies = {c.reply};
    EXPECT_EQ(cl.AGWriteMB(0, 1, Bytes{1}).Message(), c.err) << c.name;
  }
}

// Caller errors and PDU lengths without room for data are refused before any exchange.
TEST_F(AreaFixture, RefusedBeforeAnyExchange) {
  struct Case {
    const char* name;
    int pdu;
    std::function<core::Error(s7::ClientImpl&)> op;
    std::string err;
  };
  // Three bytes, one fewer than the too-small cases need: four bytes, two words or four timers at
  // one byte each.
  Bytes small(3);
  const std::vector<Case> cases = {
      {"word length 0x1C", 240, [&](s7::ClientImpl& c) { return c.readArea(0x84, 1, 0, 1, 0x1C, small); },
       "ISO : Invalid Buffer passed to Send/Receive"},
      {"write word length 0x09", 240, [&](s7::ClientImpl& c) { return c.writeArea(0x84, 1, 0, 1, 0x09, small); },
       "ISO : Invalid Buffer passed to Send/Receive"},
      {"negative size", 240, [&](s7::ClientImpl& c) { return c.AGReadDB(1, 0, -1, small); },
       "CLI : invalid param(s) supplied"},
      {"negative timers", 240, [&](s7::ClientImpl& c) { return c.AGReadTM(0, -2, small); },
       "CLI : invalid param(s) supplied"},
      {"negative counters", 240, [&](s7::ClientImpl& c) { return c.AGReadCT(0, -2, small); },
       "CLI : invalid param(s) supplied"},
      {"read buffer too small", 240, [&](s7::ClientImpl& c) { return c.AGReadDB(1, 0, 4, small); },
       "CLI : The buffer supplied is too small to accomplish the operation"},
      {"word read buffer too small", 240,
       [&](s7::ClientImpl& c) { return c.readArea(0x84, 1, 0, 2, s7::S7WLWord, small); },
       "CLI : The buffer supplied is too small to accomplish the operation"},
      {"write buffer too small", 240, [&](s7::ClientImpl& c) { return c.AGWriteDB(1, 0, 4, small); },
       "CLI : The buffer supplied is too small to accomplish the operation"},
      {"timer buffer too small", 240, [&](s7::ClientImpl& c) { return c.AGWriteTM(0, 4, small); },
       "CLI : The buffer supplied is too small to accomplish the operation"},
      {"read PDU 18", 18, [&](s7::ClientImpl& c) { return c.AGReadDB(1, 0, 1, small); },
       "CPU : total data exceeds the PDU size"},
      {"read PDU 19 for timers", 19, [&](s7::ClientImpl& c) { return c.AGReadTM(0, 1, small); },
       "CPU : total data exceeds the PDU size"},
      {"write PDU 35", 35, [&](s7::ClientImpl& c) { return c.AGWriteDB(1, 0, 1, small); },
       "CPU : total data exceeds the PDU size"},
      {"PDU 0", 0, [&](s7::ClientImpl& c) { return c.AGReadDB(1, 0, 1, small); },
       "CPU : total data exceeds the PDU size"},
  };
  for (const auto& c : cases) {
    // The changed PDU length takes effect on the next call. What is left for data is 18 - 18 = 0
    // for a read, 35 - 35 = 0 for a write and (19 - 18) / 2 = 0 for a timer, so no chunk could
    // ever make progress.
    fake->pdu = c.pdu;
    fake->requests.clear();
    EXPECT_EQ(c.op(cl).Message(), c.err) << c.name;
    EXPECT_TRUE(fake->requests.empty()) << c.name;
  }
}

TEST_F(AreaFixture, ZeroAmountIsANoOp) {
  Bytes none;
  // Zero is a success even with an empty buffer, unlike a negative amount, which is refused as an
  // invalid parameter.
  EXPECT_FALSE(cl.AGReadDB(1, 0, 0, none));
  EXPECT_FALSE(cl.AGWriteDB(1, 0, 0, none));
  EXPECT_TRUE(fake->requests.empty());
}

}  // namespace
