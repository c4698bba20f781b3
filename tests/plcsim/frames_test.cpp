// The simulator driven with raw frames: connection, negotiation, reads and
// writes of every area kind, item errors and malformed requests.
#include <gtest/gtest.h>

#include <thread>

#include "plcsim/simulator.h"
#include "raw_peer.h"

namespace plcsim::test {
namespace {

// Sends hand-built S7 frames to a simulator over a raw connection and checks reply bytes, memory
// and statistics. A test builds items, ReadPdu or WritePdu makes the job, Data wraps it into a
// frame, and Exchange returns the reply, which is checked at fixed offsets or split by
// ParseReadReply. Memory is set up and inspected through the simulator's own calls, so the wire
// path is checked against something other than itself. SetUp only makes the TCP connection: a test
// must call Open, or send the connect request itself, before its jobs. Tests that need other
// options call start again.
class Frames : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  // Replaces both simulator and peer, so memory, statistics and connection begin anew. The
  // assignment destroys the old simulator before Start runs on the new one. Anything a test wrote
  // or negotiated before this call is lost.
  void start(Options o) {
    sim_ = std::make_unique<PlcSimulator>(std::move(o));
    ASSERT_FALSE(sim_->Start());
    peer_ = std::make_unique<RawPeer>(sim_->port());
    ASSERT_TRUE(peer_->connected());
  }
  // Returns the reply's items, or an empty vector if the reply is missing or cannot be split.
  // gtest's fatal assertions need a void function, so failures here do not stop the test: callers
  // must check the size before they index.
  std::vector<ReplyItem> read(const std::vector<Item>& items) {
    auto reply = peer_->Exchange(Data(ReadPdu(items)));
    EXPECT_TRUE(reply);
    if (!reply) return {};
    // A refused request carries its error here and has no items to walk, so tests that expect a
    // refusal use Exchange directly.
    EXPECT_EQ(U16At(*reply, 17), 0) << "header error";
    auto parsed = ParseReadReply(*reply);
    EXPECT_TRUE(parsed) << "reply items do not walk";
    return parsed.value_or(std::vector<ReplyItem>{});
  }
  // Returns one return code per item, in request order, or nothing if the reply has the wrong
  // size.
  std::vector<uint8_t> write(const std::vector<WriteItem>& items) {
    auto reply = peer_->Exchange(Data(WritePdu(items)));
    EXPECT_TRUE(reply);
    // 4 TPKT + 3 COTP + 12 header + 2 parameter bytes make 21, followed by a single code byte per
    // item without item headers or fill bytes.
    if (!reply || reply->size() != 21 + items.size()) {
      ADD_FAILURE() << "write reply of unexpected size";
      return {};
    }
    EXPECT_EQ(U16At(*reply, 17), 0);
    EXPECT_EQ((*reply)[19], 0x05);
    EXPECT_EQ((*reply)[20], items.size());
    return Bytes(reply->begin() + 21, reply->end());
  }
  // Members are destroyed in reverse order, so the peer closes its connection before the simulator
  // goes.
  std::unique_ptr<PlcSimulator> sim_;
  std::unique_ptr<RawPeer> peer_;
};

TEST_F(Frames, ConnectConfirmEchoesReferenceAndTsaps) {
  auto cc = peer_->Exchange(ConnectRequest(0x1234, 0x0301));
  ASSERT_TRUE(cc);
  // The frame length 0x16 is 22: 4 TPKT bytes, the COTP length byte itself and the 17 (0x11) bytes
  // it counts. The two TSAPs come back in the C1 and C2 parameters as they were sent.
  EXPECT_EQ(*cc, (Bytes{0x03, 0x00, 0x00, 0x16, 0x11, 0xD0, 0x00, 0x01, 0x00, 0x01, 0x00,
                        0xC0, 0x01, 0x0A, 0xC1, 0x02, 0x12, 0x34, 0xC2, 0x02, 0x03, 0x01}));
  EXPECT_EQ(sim_->GetStats().connects, 1u);
}

TEST_F(Frames, NegotiationGrantsTheSmallerPdu) {
  struct Case {
    uint16_t configured, asked, granted;
  } cases[] = {{240, 480, 240}, {240, 200, 200}, {480, 960, 480}, {960, 960, 960}};
  // The configured PDU is an option fixed at construction, so each case gets a simulator of its
  // own.
  for (const auto& c : cases) {
    Options o;
    o.pdu = c.configured;
    start(std::move(o));
    ASSERT_TRUE(peer_->Exchange(ConnectRequest()));
    auto reply = peer_->Exchange(Data(SetupPdu(c.asked, 0x0777)));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 27u);
    EXPECT_EQ((*reply)[8], 0x03) << "ack data";
    EXPECT_EQ(U16At(*reply, 11), 0x0777) << "PDU reference echoed";
    EXPECT_EQ(U16At(*reply, 17), 0);
    // The last two bytes of the reply hold the granted size, the smaller of both sides: 240
    // configured and 200 asked gives 200, 240 and 480 gives 240.
    EXPECT_EQ(U16At(*reply, 25), c.granted) << c.configured << " " << c.asked;
  }
}

// A PDU too small for the fixed part of every answer is refused, and the
// session keeps the PDU it had.
TEST_F(Frames, NegotiationRefusesATinyPdu) {
  for (uint16_t asked : {0, 18, 63}) {
    start(Options{});
    ASSERT_TRUE(peer_->Exchange(ConnectRequest()));
    auto reply = peer_->Exchange(Data(SetupPdu(asked)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(U16At(*reply, 17), kErrSyntax) << asked;
    // 10 + 2 + 19 * 12 = 240 bytes, the largest request the default PDU takes. It would be refused
    // if the tiny size had been adopted.
    std::vector<Item> items(19, Item{.ts = 0x02, .amount = 1, .db = 1, .area = 0x84});  // a 240-byte request
    EXPECT_EQ(read(items).size(), 19u) << asked;
  }
}

TEST_F(Frames, RequestLargerThanTheGrantedPduIsRefused) {
  ASSERT_EQ(peer_->Open(240), 240);
  std::vector<Item> fits(19, Item{.ts = 0x02, .amount = 1, .db = 1, .area = 0x84});  // 10 + 2 + 228 bytes
  EXPECT_EQ(read(fits).size(), 19u);
  // Twenty items is still an allowed count, and the reply would be far below 240 bytes, so the
  // 252-byte request itself is what gets refused.
  std::vector<Item> items(20, Item{.ts = 0x02, .amount = 1, .db = 1, .area = 0x84});  // 10 + 2 + 240 bytes
  auto reply = peer_->Exchange(Data(ReadPdu(items)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(U16At(*reply, 17), kErrPduSize);
}

TEST_F(Frames, ReadsEveryAreaKind) {
  ASSERT_EQ(peer_->Open(), 240);
  ASSERT_FALSE(sim_->WriteBytes(0x81, 0, 3, Bytes{0xA5}));
  ASSERT_FALSE(sim_->WriteBytes(0x82, 0, 30, Bytes{0x12, 0x34}));
  ASSERT_FALSE(sim_->WriteBit(0x83, 0, 2, 5, true));
  // The last four bytes of V memory, which ends at 20479.
  ASSERT_FALSE(sim_->WriteBytes(0x84, 1, 20476, Bytes{1, 2, 3, 4}));
  ASSERT_FALSE(sim_->WriteBytes(0x84, 1, 100, Bytes{0x41, 0x20, 0x00, 0x00}));
  ASSERT_FALSE(sim_->WriteBytes(0x03, 0, 0, Bytes{0x77}));
  ASSERT_FALSE(sim_->WriteBytes(0x04, 0, 1, Bytes{0x08}));
  ASSERT_FALSE(sim_->WriteBytes(0x05, 0, 1535, Bytes{0xEE}));
  ASSERT_FALSE(sim_->WriteBytes(0x06, 0, 110, Bytes{0x7F, 0xFF}));
  ASSERT_FALSE(sim_->WriteBytes(0x07, 0, 0, Bytes{0x80, 0x00}));
  ASSERT_FALSE(sim_->WriteCounter(5, Counter{0x0102, true}));
  ASSERT_FALSE(sim_->WriteTimer(7, Timer{0x01020304, true}));

  // Item addresses count bits, hence the factor 8, except for counters and timers, where the
  // address is the plain number.
  struct Case {
    const char* name;
    Item item;
    // Return code, transport size, length and data. The length is in bits for transports 0x03,
    // 0x04 and 0x05 and in bytes for 0x07 and 0x09, so a word has length 16 but a real has length
    // 4. The 200 counter and timer put a status byte before the value; the classic ones leave it
    // out, and the classic timer returns only the low half, 0x0304 of 0x01020304.
    ReplyItem want;
  } cases[] = {
      {"input byte", {0x02, 1, 0, 0x81, 3 * 8}, {0xFF, 0x04, 8, {0xA5}}},
      {"output word", {0x04, 1, 0, 0x82, 30 * 8}, {0xFF, 0x04, 16, {0x12, 0x34}}},
      {"flag bit", {0x01, 1, 0, 0x83, 2 * 8 + 5}, {0xFF, 0x03, 1, {0x01}}},
      {"flag bit clear", {0x01, 1, 0, 0x83, 2 * 8 + 4}, {0xFF, 0x03, 1, {0x00}}},
      {"V dword at the end", {0x06, 1, 1, 0x84, 20476 * 8}, {0xFF, 0x04, 32, {1, 2, 3, 4}}},
      {"V real", {0x08, 1, 1, 0x84, 100 * 8}, {0xFF, 0x07, 4, {0x41, 0x20, 0x00, 0x00}}},
      {"system info", {0x02, 1, 0, 0x03, 0}, {0xFF, 0x04, 8, {0x77}}},
      {"S relays", {0x02, 1, 0, 0x04, 8}, {0xFF, 0x04, 8, {0x08}}},
      {"SM last byte", {0x02, 1, 0, 0x05, 1535 * 8}, {0xFF, 0x04, 8, {0xEE}}},
      {"AI int", {0x05, 1, 0, 0x06, 110 * 8}, {0xFF, 0x05, 16, {0x7F, 0xFF}}},
      {"AQ word", {0x04, 1, 0, 0x07, 0}, {0xFF, 0x04, 16, {0x80, 0x00}}},
      {"classic counter", {0x1C, 1, 0, 0x1C, 5}, {0xFF, 0x09, 2, {0x01, 0x02}}},
      {"200 counter", {0x1E, 1, 0, 0x1E, 5}, {0xFF, 0x09, 3, {0x01, 0x01, 0x02}}},
      {"classic timer", {0x1D, 1, 0, 0x1D, 7}, {0xFF, 0x09, 2, {0x03, 0x04}}},
      {"200 timer", {0x1F, 1, 0, 0x1F, 7}, {0xFF, 0x09, 5, {0x01, 0x01, 0x02, 0x03, 0x04}}},
      // Timers and counters are apart: timer 5 is not counter 5.
      {"200 timer of a counter's number", {0x1F, 1, 0, 0x1F, 5}, {0xFF, 0x09, 5, {0, 0, 0, 0, 0}}},
      {"AQ words count two bytes each", {0x04, 2, 0, 0x07, 0}, {0xFF, 0x04, 32, {0x80, 0x00, 0, 0}}},
      {"two 200 counters", {0x1E, 2, 0, 0x1E, 4}, {0xFF, 0x09, 6, {0, 0, 0, 0x01, 0x01, 0x02}}},
  };
  for (const auto& c : cases) {
    auto got = read({c.item});
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0], c.want) << c.name;
  }
  // Each case sends one request with one item, and Open adds no reads.
  EXPECT_EQ(sim_->GetStats().read, std::size(cases));
}

TEST_F(Frames, WritesEveryAreaKind) {
  ASSERT_EQ(peer_->Open(), 240);
  struct Case {
    const char* name;
    // The brace form gives item, transport size, length and data. The real states 4 bytes under
    // 0x07 and the int 16 bits under 0x05, so the length must be read according to the transport
    // size.
    WriteItem w;
    uint8_t area;
    uint16_t db;
    size_t byte;
    Bytes want;
  } cases[] = {
      {"input bytes", BytesWrite(0x81, 0, 0, {1, 2, 3}), 0x81, 0, 0, {1, 2, 3}},
      {"output byte", BytesWrite(0x82, 0, 31, {9}), 0x82, 0, 31, {9}},
      {"flags", BytesWrite(0x83, 0, 4, {0xAB, 0xCD}), 0x83, 0, 4, {0xAB, 0xCD}},
      {"V memory", BytesWrite(0x84, 1, 20000, {5, 6, 7, 8}), 0x84, 1, 20000, {5, 6, 7, 8}},
      {"AQ", BytesWrite(0x07, 0, 2, {0x12, 0x34}), 0x07, 0, 2, {0x12, 0x34}},
      {"SM", BytesWrite(0x05, 0, 10, {0x55}), 0x05, 0, 10, {0x55}},
      {"real as octets", {{0x08, 1, 1, 0x84, 40 * 8}, 0x07, 4, {0x3F, 0x80, 0, 0}}, 0x84, 1, 40, {0x3F, 0x80, 0, 0}},
      {"int in bits", {{0x05, 1, 1, 0x84, 50 * 8}, 0x05, 16, {0xFF, 0xFE}}, 0x84, 1, 50, {0xFF, 0xFE}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write({c.w}), Bytes{0xFF}) << c.name;
    // Read straight from the simulator's memory, so an error shared by the read and write requests
    // cannot hide itself.
    auto mem = sim_->ReadBytes(c.area, c.db, c.byte, c.want.size());
    ASSERT_TRUE(mem) << c.name;
    EXPECT_EQ(*mem, c.want) << c.name;
  }
}

TEST_F(Frames, WritesBitsCountersAndTimers) {
  ASSERT_EQ(peer_->Open(), 240);
  // All eight bits are set first, so that clearing one also shows whether its neighbours survive.
  ASSERT_FALSE(sim_->WriteBytes(0x82, 0, 1, Bytes{0xFF}));
  ASSERT_FALSE(sim_->WriteCounter(3, Counter{0, true}));
  // Four kinds of item in one request. Written timers take 4 bytes each with no status byte,
  // unlike the 5 bytes a read returns, so two timers need 8.
  auto codes = write({
      {{0x01, 1, 0, 0x82, 1 * 8 + 3}, 0x03, 1, {0x00}},             // clear Q1.3
      {{0x01, 1, 1, 0x84, 7 * 8 + 0}, 0x03, 1, {0x01}},             // set V7.0
      {{0x1C, 1, 0, 0x1C, 3}, 0x09, 2, {0x00, 0x2A}},               // C3 = 42
      {{0x1F, 2, 0, 0x1F, 10}, 0x09, 8, {0, 1, 0, 0, 0, 0, 0, 5}},  // T10, T11
  });
  EXPECT_EQ(codes, (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  // 0xFF with bit 3 cleared is 0xF7.
  EXPECT_EQ(sim_->ReadBytes(0x82, 0, 1, 1).value(), Bytes{0xF7});
  EXPECT_TRUE(sim_->ReadBit(0x84, 1, 7, 0).value());
  EXPECT_EQ(sim_->ReadCounter(3).value().value, 42);
  EXPECT_TRUE(sim_->ReadCounter(3).value().done) << "status bits are not written";
  // The first four bytes 00 01 00 00, high byte first, are 0x00010000; the next four give timer 11
  // the value 5.
  EXPECT_EQ(sim_->ReadTimer(10).value().value, 0x00010000u);
  EXPECT_EQ(sim_->ReadTimer(11).value().value, 5u);
}

TEST_F(Frames, ItemErrorsCarryTheirReturnCode) {
  ASSERT_EQ(peer_->Open(), 240);
  struct Case {
    const char* name;
    Item item;
    uint8_t code;
  } cases[] = {
      {"V past the end", {0x02, 2, 1, 0x84, 20479 * 8}, kItemAddress},
      {"input bit past the end", {0x01, 1, 0, 0x81, 32 * 8}, kItemAddress},
      {"byte access at a bit offset", {0x02, 1, 0, 0x83, 3}, kItemAddress},
      {"zero amount", {0x02, 0, 0, 0x83, 0}, kItemAddress},
      {"counter past the last", {0x1E, 1, 0, 0x1E, 256}, kItemAddress},
      {"missing data block", {0x02, 1, 7, 0x84, 0}, kItemNoObject},
      {"unknown area", {0x02, 1, 0, 0x99, 0}, kItemNoObject},
      {"bit block of two", {0x01, 2, 0, 0x83, 0}, kItemType},
      {"counter size on flags", {0x1C, 1, 0, 0x83, 0}, kItemType},
      {"byte size on counters", {0x02, 1, 0, 0x1C, 0}, kItemType},
      {"timer size on counters", {0x1D, 1, 0, 0x1E, 0}, kItemType},
      {"unknown transport size", {0x13, 1, 0, 0x83, 0}, kItemType},
  };
  for (const auto& c : cases) {
    // The second item is valid in every case, so an error must stay with its own item and must not
    // fail the request.
    auto got = read({c.item, Item{0x02, 1, 1, 0x84, 0}});
    ASSERT_EQ(got.size(), 2u) << c.name;
    // A failed item is a header only: its code, with transport size and length zero and no data.
    EXPECT_EQ(got[0], (ReplyItem{c.code, 0, 0, {}})) << c.name;
    EXPECT_EQ(got[1].code, kItemOk) << c.name << ": later items are still served";
  }
}

TEST_F(Frames, WriteDataThatDoesNotFitIsInconsistent) {
  ASSERT_EQ(peer_->Open(), 240);
  // The item says how much is to be written, and the transport size and length say how much data
  // came with it; the two must agree. For the counter, length 2 under transport 0x04 means 2 bits,
  // not the 2 bytes its value needs.
  struct Case {
    const char* name;
    WriteItem w;
    uint8_t code;
  } cases[] = {
      {"fewer bytes than the item", {{0x02, 2, 1, 0x84, 0}, 0x04, 8, {1}}, kItemInconsistent},
      {"bit with byte transport", {{0x01, 1, 1, 0x84, 0}, 0x04, 8, {1}}, kItemInconsistent},
      {"bytes with bit transport", {{0x02, 1, 1, 0x84, 0}, 0x03, 1, {1}}, kItemInconsistent},
      {"bit length not whole bytes", {{0x02, 1, 1, 0x84, 0}, 0x04, 7, {1}}, kItemInconsistent},
      {"counter length in bytes under a bit transport", {{0x1E, 1, 0, 0x1E, 0}, 0x04, 2, {0, 1}}, kItemInconsistent},
      {"counter without data", {{0x1E, 1, 0, 0x1E, 0}, 0x00, 0, {}}, kItemInconsistent},
      {"out of range", BytesWrite(0x83, 0, 31, {1, 2}), kItemAddress},
      {"missing data block", BytesWrite(0x84, 9, 0, {1}), kItemNoObject},
  };
  for (const auto& c : cases) {
    // The second write is valid, so each reply must be the case's code followed by 0xFF.
    EXPECT_EQ(write({c.w, BytesWrite(0x83, 0, 0, {0x11})}), (Bytes{c.code, 0xFF})) << c.name;
  }
  EXPECT_EQ(sim_->ReadBytes(0x84, 1, 0, 2).value(), (Bytes{0, 0})) << "refused items change nothing";
}

TEST_F(Frames, TwentyItemsWithFillBytesBetweenOddItems) {
  Options o;
  // Twenty items make a request of 10 + 2 + 240 = 252 bytes, too large for the default 240.
  o.pdu = 480;
  start(std::move(o));
  ASSERT_EQ(peer_->Open(480), 480);
  std::vector<Item> items;
  for (uint32_t i = 0; i < 20; ++i) {
    uint16_t amount = i % 2 == 0 ? 3 : 2;  // odd data needs a fill byte unless last
    ASSERT_FALSE(sim_->WriteBytes(0x84, 1, i * 8, Bytes(amount, static_cast<uint8_t>(i))));
    // Item i starts at byte i * 8, and the second factor 8 turns that into a bit address. The gaps
    // keep the 2- and 3-byte items apart.
    items.push_back(Item{0x02, amount, 1, 0x84, i * 8 * 8});
  }
  items.back().amount = 3;  // odd last item: no fill byte after it
  auto reply = peer_->Exchange(Data(ReadPdu(items)));
  ASSERT_TRUE(reply);
  auto got = ParseReadReply(*reply);
  // Each item must start at an even offset. A missing or extra fill byte would make the next item
  // header be read from the wrong place.
  ASSERT_TRUE(got) << "fill bytes misplaced";
  ASSERT_EQ(got->size(), 20u);
  for (size_t i = 0; i < 20; ++i) {
    EXPECT_EQ((*got)[i].code, 0xFF);
    EXPECT_EQ((*got)[i].data.size(), items[i].amount);
    // The first byte holds the item's index, so items returned in the wrong order are noticed.
    EXPECT_EQ((*got)[i].data[0], i);
  }
  // Fill bytes between items count, and none follows the last: 10 items of 4+3+1, 9 of 4+2 and one
  // of 4+3 give 141, in a frame of 162 bytes.
  EXPECT_EQ(U16At(*reply, 15), reply->size() - 21) << "data length field";
  EXPECT_EQ(sim_->GetStats().readItems.back(), 20u);
}

TEST_F(Frames, MoreThanTwentyItemsAreRefused) {
  Options o;
  o.pdu = 480;
  start(std::move(o));
  ASSERT_EQ(peer_->Open(480), 480);
  // At 480 the request (264 bytes) and its reply would both fit, so the count of 21 alone causes
  // the refusal.
  auto reply = peer_->Exchange(Data(ReadPdu(std::vector<Item>(21, Item{0x02, 1, 1, 0x84, 0}))));
  ASSERT_TRUE(reply);
  EXPECT_EQ(U16At(*reply, 17), kErrPduSize);
  // The item count is recorded although the request was refused.
  EXPECT_EQ(sim_->GetStats().readItems.back(), 21u);
}

TEST_F(Frames, ReplyThatWouldExceedThePduIsRefused) {
  ASSERT_EQ(peer_->Open(240), 240);
  auto fits = read({Item{0x02, 222, 1, 0x84, 0}});  // 12 + 2 + 4 + 222 = 240
  ASSERT_EQ(fits.size(), 1u);
  EXPECT_EQ(fits[0].data.size(), 222u);
  // One byte more makes the reply 241. The request is small, so the size of the answer is what is
  // checked here.
  auto reply = peer_->Exchange(Data(ReadPdu({Item{0x02, 223, 1, 0x84, 0}})));
  ASSERT_TRUE(reply);
  EXPECT_EQ(U16At(*reply, 17), kErrPduSize);
  // The refusal ends after function code and item count; no part of the data is sent.
  EXPECT_EQ(reply->size(), 21u);
}

TEST_F(Frames, MalformedJobsAreAnsweredWithAHeaderError) {
  ASSERT_EQ(peer_->Open(), 240);
  Bytes good = ReadPdu({Item{0x02, 1, 1, 0x84, 0}});
  Bytes lengthLies = good;
  // Offsets into the bare PDU are 7 less than those into a frame: bytes 6-7 hold the parameter
  // length, 8-9 the data length, 10 the function and 11 the item count.
  lengthLies[7] += 1;  // parameter length beyond the PDU
  Bytes countLies = good;
  countLies[11] = 2;  // item count without the second item
  Bytes noItems = Job(0x0500, Bytes{0x04, 0x00});
  Bytes unknown = Job(0x0500, Bytes{0x99, 0x00});
  Bytes shortWriteData = WritePdu({BytesWrite(0x83, 0, 0, {1, 2, 3, 4})});
  shortWriteData.resize(shortWriteData.size() - 2);
  // Without this the cut would already show in the header. With it the header is consistent, and
  // only walking the items finds that 4 bytes were promised and 2 are there.
  shortWriteData[9] -= 2;  // data length matches the cut, items do not
  struct Case {
    const char* name;
    Bytes pdu;
    uint16_t error;
  } cases[] = {
      {"parameter length", lengthLies, kErrSyntax},
      {"item count", countLies, kErrSyntax},
      {"no items", noItems, kErrSyntax},
      {"unknown function", unknown, kErrNoFunction},
      {"write data cut short", shortWriteData, kErrSyntax},
  };
  for (const auto& c : cases) {
    auto reply = peer_->Exchange(Data(c.pdu));
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ((*reply)[8], 0x03) << c.name;
    EXPECT_EQ(U16At(*reply, 17), c.error) << c.name;
  }
  EXPECT_EQ(read({Item{0x02, 1, 1, 0x84, 0}}).size(), 1u) << "the connection keeps working";
  // Only the unknown function counts as other; malformed reads and writes do not.
  EXPECT_EQ(sim_->GetStats().other, 1u);
}

TEST_F(Frames, EveryCutOfAWriteRequestIsSurvived) {
  ASSERT_EQ(peer_->Open(), 240);
  Bytes full = WritePdu({BytesWrite(0x83, 0, 0, {1, 2, 3}), {{0x01, 1, 0, 0x82, 1}, 0x03, 1, {1}}});
  // From the bare 10-byte header up to one byte short of the whole. The header keeps its original
  // lengths, so each cut has less than it promises.
  for (size_t cut = 10; cut < full.size(); ++cut) {
    auto reply = peer_->Exchange(Data(std::span(full).first(cut)));
    ASSERT_TRUE(reply) << cut;
    EXPECT_NE(U16At(*reply, 17), 0) << cut;
  }
  // Some cuts leave the first item whole and damage only the second. Even then nothing may be
  // written, so the request has to be checked completely before memory changes.
  EXPECT_EQ(sim_->ReadBytes(0x83, 0, 0, 3).value(), (Bytes{0, 0, 0})) << "nothing half-written";
}

// A broken job inside a valid frame gets an error reply, but broken framing ends the connection
// without one.
TEST_F(Frames, FramingThatNoPlcAcceptsClosesTheConnection) {
  struct Case {
    const char* name;
    Bytes frame;
  } cases[] = {
      {"data before connect", Data(SetupPdu(240))},
      {"TPKT version 2", {0x02, 0x00, 0x00, 0x07, 0x02, 0xF0, 0x80}},
      {"TPKT length under a COTP header", {0x03, 0x00, 0x00, 0x05, 0x02}},
      {"COTP length past the frame", {0x03, 0x00, 0x00, 0x08, 0x09, 0xF0, 0x80, 0x00}},
      {"connect request of class 4", {0x03, 0x00, 0x00, 0x0B, 0x06, 0xE0, 0x00, 0x00, 0x00, 0x01, 0x40}},
  };
  for (const auto& c : cases) {
    // Each case needs its own connection, because the simulator closes it. It has only the TCP
    // connection so far, which the first case depends on.
    RawPeer peer(sim_->port());
    ASSERT_TRUE(peer.Send(c.frame)) << c.name;
    EXPECT_TRUE(peer.ClosedByPeer()) << c.name;
  }
  RawPeer notS7(sim_->port());
  // Connects properly first, so that the close below is caused by the wrong protocol id and not by
  // data sent before the connect.
  ASSERT_TRUE(notS7.Exchange(ConnectRequest()));
  Bytes pdu = SetupPdu(240);
  pdu[0] = 0x72;
  ASSERT_TRUE(notS7.Send(Data(pdu)));
  EXPECT_TRUE(notS7.ClosedByPeer());
}

TEST_F(Frames, SegmentedDataUnitsAreReassembled) {
  ASSERT_EQ(peer_->Open(), 240);
  ASSERT_FALSE(sim_->WriteBytes(0x83, 0, 0, Bytes{0x42}));
  Bytes pdu = ReadPdu({Item{0x02, 1, 0, 0x83, 0}});
  // The cut after 9 bytes falls inside the 10-byte S7 header, so neither part can be parsed by
  // itself.
  Bytes first = Data(std::span(pdu).first(9));
  // Clears the end-of-unit bit in the third COTP byte, which tells the simulator to wait for more.
  first[6] = 0x00;  // not the last unit
  ASSERT_TRUE(peer_->Send(first));
  const Bytes second = Data(std::span(pdu).subspan(9));
  auto reply = peer_->Exchange(second);
  ASSERT_TRUE(reply);
  auto items = ParseReadReply(*reply);
  ASSERT_TRUE(items);
  EXPECT_EQ((*items)[0].data, Bytes{0x42});
  // One request on the wire in two frames, each with its own headers.
  const auto s = sim_->GetStats();
  // 7 + 9 and 7 + 15 bytes make 38, against 31 for the same request in one frame.
  EXPECT_EQ(s.readRequestBytes, std::deque<size_t>{first.size() + second.size()});
  EXPECT_EQ(s.readReplyBytes, std::deque<size_t>{reply->size()});
}

TEST_F(Frames, StatisticsCountFunctionsAndItems) {
  ASSERT_EQ(peer_->Open(), 240);
  const auto before = std::chrono::steady_clock::now();
  // Only the number of items matters here; whether they can be served is not checked.
  const Bytes request = Data(ReadPdu({Item{}, Item{}, Item{}}));
  auto reply = peer_->Exchange(request);
  ASSERT_TRUE(reply);
  const auto between = std::chrono::steady_clock::now();
  write({BytesWrite(0x83, 0, 0, {1}), BytesWrite(0x83, 0, 1, {1})});
  const auto after = std::chrono::steady_clock::now();
  // A job that consists of a header alone still gets a reply and is counted as other.
  ASSERT_TRUE(peer_->Exchange(Data(JobHeader(1, 2, 0)) /* no function */));
  auto s = sim_->GetStats();
  EXPECT_EQ(s.connects, 1u);
  EXPECT_EQ(s.setup, 1u);
  EXPECT_EQ(s.read, 1u);
  EXPECT_EQ(s.write, 1u);
  EXPECT_EQ(s.other, 1u);
  // One entry per request holding its item count, so three items in one read give a single 3.
  EXPECT_EQ(s.readItems, std::deque<size_t>{3});
  EXPECT_EQ(s.writeItems, std::deque<size_t>{2});
  // Each request's time lies within the exchange that carried it.
  ASSERT_EQ(s.readTimes.size(), 1u);
  ASSERT_EQ(s.writeTimes.size(), 1u);
  EXPECT_TRUE(before <= s.readTimes[0] && s.readTimes[0] <= between);
  EXPECT_TRUE(between <= s.writeTimes[0] && s.writeTimes[0] <= after);
  // The read's frames as they crossed the wire; writes keep no byte counts.
  EXPECT_EQ(s.readRequestBytes, std::deque<size_t>{request.size()});
  EXPECT_EQ(s.readReplyBytes, std::deque<size_t>{reply->size()});
  EXPECT_EQ(s.openConnections, 1u);
  sim_->ResetStats();
  EXPECT_EQ(sim_->GetStats().read, 0u);
}

// A read counter numbers the requests that take any byte of it, once a
// request however many items touch it; other reads, failed items and writes
// leave it be, and a write sets where it counts on from.
TEST_F(Frames, ReadCountersNumberEachReadRequestThatTakesThem) {
  Options o;
  // Each entry is the V byte offset of a four-byte counter, high byte first. These two cover bytes
  // 8 to 11 and 100 to 103.
  o.memory.Plc().readCounters = {8, 100};
  // Starting at 0xFF makes the first increment carry into the next byte, giving 0x100, which a
  // wrong byte order would not.
  ASSERT_FALSE(o.memory.Write(0x84, 1, 8, Bytes{0x00, 0x00, 0x00, 0xFF}));
  start(std::move(o));
  ASSERT_EQ(peer_->Open(), 240);
  auto dword = [](uint32_t v) { return Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; };
  const Item counter8{0x06, 1, 1, 0x84, 8 * 8};
  const Item counter100{0x06, 1, 1, 0x84, 100 * 8};
  struct Case {
    const char* name;
    std::vector<Item> items;
    // The cases build on each other, so their order matters. The range of 96 bytes from 6 ends at
    // 101 and so touches both counters, while bytes 0 to 7 and 12 to 15 lie directly beside the
    // first and must not count.
    uint32_t next8, next100;  // where the counters stand after the request
  } cases[] = {
      {"the counter itself", {counter8}, 0x100, 0},
      {"again: one more", {counter8}, 0x101, 0},
      {"a byte of it", {{0x02, 1, 1, 0x84, 10 * 8}}, 0x102, 0},
      {"a bit of it", {{0x01, 1, 1, 0x84, 11 * 8 + 3}}, 0x103, 0},
      {"a range across both", {{0x02, 96, 1, 0x84, 6 * 8}}, 0x104, 1},
      {"three items on one counter: one request", {counter8, counter8, {0x04, 1, 1, 0x84, 8 * 8}}, 0x105, 1},
      {"the bytes before it", {{0x02, 8, 1, 0x84, 0}}, 0x105, 1},
      {"the bytes after it", {{0x02, 4, 1, 0x84, 12 * 8}}, 0x105, 1},
      {"a failed item beside one", {{0x02, 4, 1, 0x84, 20480 * 8}, counter100}, 0x105, 2},
  };
  for (const auto& c : cases) {
    // Taken before the request, since the reply must show the old value while memory already holds
    // the new one afterwards.
    const auto before = sim_->GetStats().readCounters;
    ASSERT_EQ(before.size(), 2u);
    auto got = read(c.items);
    ASSERT_EQ(got.size(), c.items.size()) << c.name;
    // A reply carries the value from before its request.
    if (c.items[0].ts == counter8.ts && c.items[0].address == counter8.address) {
      EXPECT_EQ(got[0].data, dword(before[0].next)) << c.name;
    }
    EXPECT_EQ(sim_->ReadBytes(0x84, 1, 8, 4).value(), dword(c.next8)) << c.name;
    EXPECT_EQ(sim_->ReadBytes(0x84, 1, 100, 4).value(), dword(c.next100)) << c.name;
    // The peer can have the reply before the simulator has noted it as sent, so the log is checked
    // only once nothing is pending.
    ASSERT_TRUE(
        sim_->WaitFor([](const Stats& s) { return s.readCounters[0].sending.empty(); }, std::chrono::seconds(10)));
    const auto after = sim_->GetStats().readCounters;
    EXPECT_EQ(after[0].next, c.next8) << c.name;
    EXPECT_EQ(after[1].next, c.next100) << c.name;
    EXPECT_TRUE(after[0].spoilt.empty() && after[1].spoilt.empty()) << c.name << ": every reply went out as built";
  }
  EXPECT_EQ(write({BytesWrite(0x84, 1, 8, dword(7000))}), Bytes{0xFF});
  // The statistic follows reads only: it stays at 0x105 although memory now holds 7000, and the
  // next read moves it to 7001.
  EXPECT_EQ(sim_->GetStats().readCounters[0].next, 0x105u) << "a write is no read";
  EXPECT_EQ(read({counter8})[0].data, dword(7000)) << "counts on from the written value";
  EXPECT_TRUE(sim_->WaitFor([](const Stats& s) { return s.readCounters[0].next == 7001; }, std::chrono::seconds(10)));
}

// Each write replaces four equal bytes; a reader on another connection must
// never see a mix of two writes.
TEST_F(Frames, RequestsAreAtomicAcrossConnections) {
  // A constexpr value can be used inside the lambdas below without being captured.
  constexpr int kRounds = 300;
  std::vector<std::thread> writers;
  for (uint8_t w = 1; w <= 2; ++w) {
    // Each writer has its own connection and fills the dword with its own number, 1 or 2, so any
    // mixture shows as unequal bytes.
    writers.emplace_back([this, w] {
      RawPeer p(sim_->port());
      ASSERT_EQ(p.Open(), 240);
      for (int i = 0; i < kRounds; ++i) {
        auto r = p.Exchange(Data(WritePdu({BytesWrite(0x84, 1, 8, Bytes(4, w))})));
        ASSERT_TRUE(r);
      }
    });
  }
  ASSERT_EQ(peer_->Open(), 240);
  for (int i = 0; i < kRounds; ++i) {
    // Bit address 64 is byte 8, the one the writers use. Zeros from before the first write are
    // equal too and pass.
    auto got = read({Item{0x06, 1, 1, 0x84, 64}});
    ASSERT_EQ(got.size(), 1u);
    const Bytes& d = got[0].data;
    ASSERT_TRUE(d[0] == d[1] && d[1] == d[2] && d[2] == d[3]) << "torn read";
  }
  for (auto& t : writers) t.join();
  // Two writers with 300 requests each must add up to 600, so none was lost or counted twice.
  EXPECT_TRUE(sim_->WaitFor([](const Stats& s) { return s.write == 2 * kRounds; }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace plcsim::test
