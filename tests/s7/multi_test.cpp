/*
 * Drives multi-item reads and writes through a client wired to a scripted handler, so request
 * bytes and the handling of canned replies are compared without a network. A test builds items,
 * queues a reply in `fake->replies` before the call, then looks at the call's error, the recorded
 * request and the items. Two levels of failure stay apart: a fault of the whole exchange is the
 * call's error, while a refused item sets that item's `Error` and the call succeeds. Buffers start
 * as 0xEE, which makes untouched data visible.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "s7/client.h"
#include "s7/errors.h"
#include "s7_test_util.h"

namespace {

using s7::Bytes;
using s7::S7DataItem;
using s7test::ReadReply;
using s7test::ReplyItem;
using s7test::U16;
using s7test::U24;
using s7test::WriteReply;

// `start` is a byte offset stored as a bit address: byteItem(4, 2) gets Start 32. Without
// `dataLen` the buffer follows the amount, held to 1..1024, so an amount of -4 gives one byte and
// 1 << 30 gives 1024; extreme amounts reach the client without an extreme allocation here.
S7DataItem byteItem(int start, int amount, size_t dataLen = 0) {
  S7DataItem it;
  it.Area = 0x84;
  it.WordLen = s7::S7WLByte;
  it.DBNumber = 1;
  it.Start = start * 8;
  it.Amount = amount;
  it.Data.assign(dataLen ? dataLen : static_cast<size_t>(std::clamp(amount, 1, 1024)), 0xEE);
  return it;
}

std::vector<S7DataItem> byteItems(int n, int amount = 2) {
  std::vector<S7DataItem> items;
  for (int i = 0; i < n; ++i) items.push_back(byteItem(i * 10, amount));
  return items;
}

// Transport size 0x04 announces its length in bits, hence the factor 8: two bytes go out as 16.
ReplyItem okBytes(Bytes data) { return {0xFF, 0x04, static_cast<uint16_t>(data.size() * 8), data}; }

// `fake` is declared before `cl` because members are initialised in that order and the client is
// built from the handler. Tests keep using `fake` to set the PDU length, queue replies and read
// requests.
struct MultiFixture : ::testing::Test {
  std::shared_ptr<s7test::FakeHandler> fake = std::make_shared<s7test::FakeHandler>(240);
  s7::ClientImpl cl{fake};

  // Runs a write with stdout captured (the request dump goes there).
  core::Error write(std::vector<S7DataItem>& items, int count, std::string* out = nullptr) {
    ::testing::internal::CaptureStdout();
    core::Error err = cl.AGWriteMulti(items, count);
    std::string text = ::testing::internal::GetCapturedStdout();
    if (out) *out = text;
    return err;
  }
};

// The item specs start at offset 19, after 7 bytes of TPKT and COTP, 10 of S7 job header and 2 for
// function and count. Each spec takes 12 bytes, so two items make 43 bytes and a parameter length
// of 2 + 24 = 26.
TEST_F(MultiFixture, ReadBuildsTheRequestAndFillsItems) {
  std::vector<S7DataItem> items = {byteItem(4, 2), byteItem(20, 2)};
  items[1].Area = 0x83;  // not a DB: no DB number on the wire
  const Bytes reply = ReadReply({okBytes({1, 2}), okBytes({3, 4})});
  fake->replies = {reply};
  auto res = cl.AGReadMulti(items, 2);
  ASSERT_FALSE(res.Err) << res.Err.Message();
  const Bytes& req = res.Request;
  ASSERT_EQ(req.size(), 19u + 24u);
  EXPECT_EQ(fake->requests.at(0), req);
  EXPECT_EQ(U16(req, 2), req.size());
  EXPECT_EQ(U16(req, 13), 26);
  EXPECT_EQ(req[17], 0x04);
  EXPECT_EQ(req[18], 2);
  const Bytes first(req.begin() + 19, req.begin() + 31);
  EXPECT_EQ(first, (Bytes{0x12, 0x0A, 0x10, 0x02, 0x00, 0x02, 0x00, 0x01, 0x84, 0x00, 0x00, 0x20}));
  // The second spec starts at 31 and its DB number lies 6 bytes in. `byteItem` had set DB 1, so
  // the 0 comes from the client.
  EXPECT_EQ(U16(req, 31 + 6), 0) << "DB number only for area 0x84";
  EXPECT_EQ(res.Reply, reply);
  EXPECT_EQ(items[0].Data, (Bytes{1, 2}));
  EXPECT_EQ(items[1].Data, (Bytes{3, 4}));
  EXPECT_EQ(items[0].Error, "");
}

// A read request takes 19 + 12 bytes per item: 18 items make 235 and fit in 240, 19 make 247 and
// do not. 21 items would make 271, also too long, so that case shows as well that the count is
// tested before the size.
TEST_F(MultiFixture, ItemCountAndPDULimits) {
  struct Case {
    const char* name;
    int items;
    int count;
    std::string err;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"21 items", 21, 21, "CLI : too may items (>20) in multi read/write", false},
      {"19 items exceed PDU 240 (247 bytes)", 19, 19, "CPU : total data exceeds the PDU size", false},
      {"18 items fit (235 bytes)", 18, 18, "", true},
      {"count above the list", 2, 3, "CLI : invalid param(s) supplied", false},
      {"negative count", 2, -1, "CLI : invalid param(s) supplied", false},
  };
  for (const auto& c : cases) {
    auto items = byteItems(c.items);
    std::vector<ReplyItem> replyItems;
    for (int i = 0; i < std::max(c.count, 0); ++i) replyItems.push_back(okBytes({7, 7}));
    fake->requests.clear();
    // Assigning the whole queue drops the reply that a refused case left unused; if it were
    // appended, the old one would answer the next case.
    fake->replies = {ReadReply(replyItems)};
    auto res = cl.AGReadMulti(items, c.count);
    EXPECT_EQ(res.Err.Message(), c.err) << c.name;
    EXPECT_EQ(fake->requests.size(), c.sent ? 1u : 0u) << c.name;
    if (!c.sent) {
      EXPECT_TRUE(res.Request.empty() && res.Reply.empty()) << c.name;
    }
  }
  // A handler without a negotiated length never lets a request through.
  for (int pdu : {0, -1}) {
    // Even a one-item read needs 19 + 12 = 31 bytes, more than 0 or -1. The comparison has to be
    // signed: -1 taken as unsigned would let any request pass.
    fake->pdu = pdu;
    fake->requests.clear();
    auto one = byteItems(1);
    EXPECT_EQ(cl.AGReadMulti(one, 1).Err.Message(), "CPU : total data exceeds the PDU size") << pdu;
    EXPECT_EQ(write(one, 1).Message(), "CPU : total data exceeds the PDU size") << pdu;
    EXPECT_TRUE(fake->requests.empty()) << pdu;
  }
  // Twenty items are sent when the PDU allows it.
  fake->pdu = 480;
  fake->requests.clear();
  auto items = byteItems(20);
  fake->replies = {ReadReply(std::vector<ReplyItem>(20, okBytes({7, 7})))};
  EXPECT_FALSE(cl.AGReadMulti(items, 20).Err);
  EXPECT_EQ(fake->requests.size(), 1u);
  EXPECT_EQ(fake->requests[0].size(), 19u + 240u);
}

// Each reply matches its own item's amount. The first one's 2 bytes are nevertheless held against
// the last item's 4, so the call fails at item 0 before anything is copied into its buffer.
TEST_F(MultiFixture, EveryItemIsMeasuredAgainstTheLastAmount) {
  std::vector<S7DataItem> items = {byteItem(0, 2), byteItem(10, 2), byteItem(20, 4)};
  fake->replies = {ReadReply({okBytes({1, 2}), okBytes({3, 4}), okBytes({5, 6, 7, 8})})};
  auto res = cl.AGReadMulti(items, 3);
  EXPECT_EQ(res.Err.Message(), "reqAmount!=resAmount");
  EXPECT_TRUE(core::Is(res.Err, s7::ErrAmountMismatch()));
  EXPECT_FALSE(res.Reply.empty()) << "both frames come back for logging";
  EXPECT_EQ(items[0].Data, (Bytes{0xEE, 0xEE})) << "the walk stops at the first item";
  EXPECT_EQ(items[2].Data, Bytes(4, 0xEE));
}

// The amount counts elements: a PLC answers words, double words and the 200
// family's counters and timers with more than a byte an element.
TEST_F(MultiFixture, ReplyLengthsAreMeasuredInElementsOfTheWordLength) {
  struct Case {
    const char* name;
    int wordLen;
    int amount;
    s7test::ReplyItem reply;
    std::string err;
  };
  // 32 bits are 4 bytes, thus two words; 16 bits are one word and fail. Sizes 0x07 and 0x09 count
  // bytes instead: one real takes 4, one 200 counter 3 and one 200 timer 5.
  const std::vector<Case> cases = {
      {"two words", s7::S7WLWord, 2, {0xFF, 0x04, 32, {1, 2, 3, 4}}, ""},
      {"two words answered as bytes", s7::S7WLWord, 2, {0xFF, 0x04, 16, {1, 2}}, "reqAmount!=resAmount"},
      {"one real", s7::S7WLReal, 1, {0xFF, 0x07, 4, {1, 2, 3, 4}}, ""},
      {"200 counter", s7::S7WLCounter, 1, {0xFF, 0x09, 3, {1, 2, 3}}, ""},
      {"200 timer", s7::S7WLTimer200, 1, {0xFF, 0x09, 5, {1, 2, 3, 4, 5}}, ""},
      {"200 timer answered short", s7::S7WLTimer200, 1, {0xFF, 0x09, 2, {1, 2}}, "reqAmount!=resAmount"},
  };
  for (const auto& c : cases) {
    std::vector<S7DataItem> items = {byteItem(0, c.amount, c.reply.data.size())};
    items[0].WordLen = c.wordLen;
    fake->replies = {ReadReply({c.reply})};
    auto res = cl.AGReadMulti(items, 1);
    EXPECT_EQ(res.Err.Message(), c.err) << c.name;
    if (c.err.empty()) {
      EXPECT_EQ(items[0].Data, c.reply.data) << c.name;
    }
  }
}

// One reply walks four items. Odd data is followed by a fill byte that the length does not count,
// so the second item starts 4 + 3 + 1 = 8 bytes after the first. A walk that missed it would take
// the fill byte for a return code.
TEST_F(MultiFixture, ReadItemCodesTransportSizesAndFillBytes) {
  std::vector<S7DataItem> items = {byteItem(0, 3), byteItem(10, 3), byteItem(20, 3), byteItem(30, 3)};
  items[0].WordLen = s7::S7WLByte;
  // The copy is bounded by the caller's buffer: three bytes arrive and one is stored. The walk
  // still advances by the length in the reply, or the third item would be misread.
  items[1].Data = {0xEE};  // shorter than the returned length
  items[3].Data = {0xAB, 0xCD, 0xEF};
  items[3].Error = "stale";
  Bytes reply = ReadReply({
      {0xFF, 0x04, 24, {1, 2, 3}},  // length in bits, odd: a fill byte follows
      {0xFF, 0x09, 3, {4, 5, 6}},   // octet string: length in bytes
      {0xFF, 0x07, 3, {7, 8, 9}},   // real: length in bytes
      {0x0A, 0x00, 0, {}},          // item not there: an error, data kept
  });
  fake->replies = {reply};
  auto res = cl.AGReadMulti(items, 4);
  ASSERT_FALSE(res.Err) << res.Err.Message();
  EXPECT_EQ(items[0].Data, (Bytes{1, 2, 3}));
  EXPECT_EQ(items[1].Data, (Bytes{4}));
  EXPECT_EQ(items[2].Data, (Bytes{7, 8, 9}));
  EXPECT_EQ(items[3].Data, (Bytes{0xAB, 0xCD, 0xEF}));
  EXPECT_EQ(items[3].Error, "CPU : Item not available");
}

// A refused item is a 4-byte header with length 0. The walk must step over exactly that to find
// the second item, and the call's own error stays empty.
TEST_F(MultiFixture, ReadItemErrorsAreReportedPerItem) {
  const std::vector<std::pair<uint8_t, std::string>> codes = {
      {0x05, "CPU : Address out of range"},
      {0x06, "CPU : Invalid Transport size"},
      {0x07, "CPU : Data size mismatch"},
      {0x00, "CLI : function refused by CPU (Unknown error)"},  // reserved, not a success
      {0x03, "CLI : function refused by CPU (Unknown error)"},
  };
  for (const auto& [rc, text] : codes) {
    auto items = byteItems(2);
    fake->replies = {ReadReply({{rc, 0x00, 0, {}}, okBytes({1, 2})})};
    auto res = cl.AGReadMulti(items, 2);
    ASSERT_FALSE(res.Err) << res.Err.Message();
    EXPECT_EQ(items[0].Error, text);
    EXPECT_EQ(items[0].Data, (Bytes{0xEE, 0xEE}));
    EXPECT_EQ(items[1].Data, (Bytes{1, 2})) << "the error item takes 4 bytes";
  }
}

// The good reply has 33 bytes: 21 up to and including the item count, then 4 + 2 per item. The
// cuts leave 32 (last data byte gone), 27 (nothing after the first item) and 30 (three of the
// second header's four bytes).
TEST_F(MultiFixture, ReadReplyChecks) {
  struct Case {
    const char* name;
    Bytes reply;
    std::string err;
  };
  Bytes good = ReadReply({okBytes({1, 2}), okBytes({3, 4})});
  Bytes cutData(good.begin(), good.end() - 1);
  Bytes cutHeader(good.begin(), good.begin() + 27);
  const std::vector<Case> cases = {
      {"under 22 bytes", Bytes(good.begin(), good.begin() + 21), "ISO : Invalid PDU received"},
      {"header error word", ReadReply({okBytes({1, 2}), okBytes({3, 4})}, 0x8500),
       "CPU : total data exceeds the PDU size"},
      {"header word 0xD605 passes", ReadReply({okBytes({1, 2}), okBytes({3, 4})}, 0xD605), ""},
      {"item count differs", ReadReply({okBytes({1, 2})}), "CLI : invalid CPU answer"},
      // Declared data that the frame does not hold fails instead of reading past it.
      {"data cut short", cutData, "ISO : Invalid PDU received"},
      {"second item missing", cutHeader, "ISO : Invalid PDU received"},
      {"second item header cut", Bytes(good.begin(), good.begin() + 30), "ISO : Invalid PDU received"},
  };
  for (const auto& c : cases) {
    auto items = byteItems(2);
    fake->replies = {c.reply};
    auto res = cl.AGReadMulti(items, 2);
    EXPECT_EQ(res.Err.Message(), c.err) << c.name;
    EXPECT_EQ(res.Reply, c.reply) << c.name;
  }
}

// A reply carrying another job's PDU reference answers another request: its
// data must not fill these items, nor its codes count for this write.
TEST_F(MultiFixture, RepliesForAnotherPduReferenceAreRefused) {
  // By default the fake copies the request's reference into the reply and skips the reply check,
  // so a foreign reference would go unnoticed. One flag keeps the altered reference, the other
  // turns the check on.
  fake->keepRef = true;
  fake->verify = true;
  auto other = [](Bytes frame) {
    // The reference lies at offsets 11 and 12, behind 7 bytes of TPKT and COTP and 4 of S7 header.
    // Flipping the lowest bit makes 0x0500 into 0x0501.
    frame[12] ^= 0x01;
    return frame;
  };
  auto items = byteItems(2);
  const Bytes read = other(ReadReply({okBytes({1, 2}), okBytes({3, 4})}));
  fake->replies = {read};
  auto res = cl.AGReadMulti(items, 2);
  EXPECT_EQ(res.Err.Message(), "CLI : invalid CPU answer");
  for (const auto& it : items) EXPECT_EQ(it.Data, (Bytes{0xEE, 0xEE})) << "no data taken";

  fake->replies = {other(WriteReply({0xFF, 0xFF}))};
  EXPECT_EQ(write(items, 2).Message(), "CLI : invalid CPU answer");

  fake->replies = {ReadReply({okBytes({1, 2}), okBytes({3, 4})})};
  ASSERT_FALSE(cl.AGReadMulti(items, 2).Err) << "the job's own reference passes";
  EXPECT_EQ(items[1].Data, (Bytes{3, 4}));
}

TEST_F(MultiFixture, WriteBuildsDataItemsByWordLength) {
  S7DataItem bit = byteItem(0, 1);
  bit.WordLen = s7::S7WLBit;
  bit.Start = 8 * 3 + 2;
  bit.Data = {0x01};
  S7DataItem counter = byteItem(0, 1);
  counter.Area = 0x1E;
  counter.WordLen = s7::S7WLCounter;
  counter.DBNumber = 0;
  counter.Data = {0x01, 0x02};
  S7DataItem timer = byteItem(0, 1);
  timer.Area = 0x1D;
  timer.WordLen = s7::S7WLTimer;
  timer.Data = {0x11};  // shorter than the two bytes sent: padded with 0
  S7DataItem word = byteItem(100, 2);
  word.WordLen = s7::S7WLWord;
  word.Data = {0x12, 0x34, 0x56};
  std::vector<S7DataItem> items = {bit, counter, timer, word};
  // One return code per item, in item order. The second and third are refusals, which end up in
  // those items' `Error` while the call itself reports success.
  fake->replies = {WriteReply({0xFF, 0x05, 0x0A, 0xFF})};
  std::string out;
  ASSERT_FALSE(write(items, 4, &out));
  const Bytes& req = fake->requests.at(0);
  const Bytes data(req.begin() + 19 + 48, req.end());
  const Bytes want = {
      0x00, 0x03, 0x00, 0x01, 0x01, 0x00,              // bit: 1 byte + fill byte
      0x00, 0x09, 0x00, 0x02, 0x01, 0x02,              // counter: its 16-bit value as octets
      0x00, 0x09, 0x00, 0x02, 0x11, 0x00,              // timer: 2 bytes, padded
      0x00, 0x04, 0x00, 0x20, 0x12, 0x34, 0x56, 0x00,  // word: two words, length in bits, padded
  };
  EXPECT_EQ(data, want);
  EXPECT_EQ(U16(req, 2), req.size());
  EXPECT_EQ(U16(req, 13), 4 * 12 + 2);
  // 6 + 6 + 6 + 8 = 26 bytes, with fill and padding counted here although the items' own length
  // fields leave the fill byte out.
  EXPECT_EQ(U16(req, 15), want.size());
  EXPECT_EQ(req[17], 0x05);
  EXPECT_EQ(req[18], 4);
  EXPECT_EQ(U24(req, 19 + 9), 26u);
  // Index 2 is the timer, whose DB 1 came from `byteItem`. A read sends 0 outside area 0x84, a
  // write does not.
  EXPECT_EQ(U16(req, 19 + 24 + 6), 1) << "DB number sent for every area";
  // The request is printed as decimal byte values on a line of its own, so
  // that the log line after it stays whole.
  std::string dump = "[";
  for (size_t i = 0; i < req.size(); ++i) dump += (i ? " " : "") + std::to_string(req[i]);
  EXPECT_EQ(out, dump + "]\n");
  EXPECT_EQ(items[0].Error, "");
  EXPECT_EQ(items[1].Error, "CPU : Address out of range");
  EXPECT_EQ(items[2].Error, "CPU : Item not available");
  EXPECT_EQ(items[3].Error, "");
}

// A 200 timer is written as 4 bytes but read back as 5, so the two directions cannot share one
// element size.
TEST_F(MultiFixture, WriteOfA200TimerCarriesItsWholeValue) {
  S7DataItem timer = byteItem(0, 1);
  timer.Area = 0x1F;
  timer.WordLen = s7::S7WLTimer200;
  timer.DBNumber = 0;
  timer.Start = 4;
  timer.Data = {0x00, 0x01, 0x86, 0xA0};
  std::vector<S7DataItem> items = {timer};
  fake->replies = {WriteReply({0xFF})};
  ASSERT_FALSE(write(items, 1));
  const Bytes& req = fake->requests.at(0);
  EXPECT_EQ(Bytes(req.begin() + 19 + 12, req.end()), (Bytes{0x00, 0x09, 0x00, 0x04, 0x00, 0x01, 0x86, 0xA0}));
  EXPECT_EQ(req[19 + 3], 0x1F);
  // The start goes out as given, 4, with no factor 8 applied by the client.
  EXPECT_EQ(U24(req, 19 + 9), 4u);
}

// Refusals before sending leave the handler without a request; a bad reply fails after one. Return
// codes are stored after the whole reply has passed its checks: with the second code cut off, even
// the first item's valid 0xFF leaves its `Error` alone.
TEST_F(MultiFixture, WriteChecks) {
  auto cut = [](Bytes b, size_t n) {
    b.resize(b.size() - n);
    return b;
  };
  struct Case {
    const char* name;
    int items;
    int count;
    int amount;
    Bytes reply;
    std::string err;
    bool sent;
  };
  // Two items of 200 bytes carry 400 bytes of data, over 240. An amount of 1 << 30 would be 2^33
  // bits, where a 32-bit product wraps and could look small. The reply with error word 0xD241 has
  // 21 bytes and no codes, so the header error has to be looked at before the codes are counted.
  const std::vector<Case> cases = {
      {"21 items", 21, 21, 1, {}, "CLI : too may items (>20) in multi read/write", false},
      {"over the PDU", 2, 2, 200, {}, "CPU : total data exceeds the PDU size", false},
      {"huge amount", 1, 1, 1 << 30, {}, "CPU : total data exceeds the PDU size", false},
      {"negative amount", 1, 1, -4, {}, "CLI : invalid param(s) supplied", false},
      {"count above the list", 1, 2, 1, {}, "CLI : invalid param(s) supplied", false},
      {"negative count", 1, -3, 1, {}, "CLI : invalid param(s) supplied", false},
      // A refused job may come without return codes: its header error is reported.
      {"header error word", 2, 2, 1, WriteReply({}, 0xD241, 2),
       "CPU : Function not authorized for current protection level", true},
      {"reply of 18 bytes", 2, 2, 1, Bytes(18, 0), "ISO : Invalid PDU received", true},
      {"item count differs", 2, 2, 1, WriteReply({0xFF}), "CLI : invalid CPU answer", true},
      // A reply too short for its return codes fails instead of reading past its end.
      {"reply without the second code", 2, 2, 1, cut(WriteReply({0xFF, 0xFF}), 1), "ISO : Invalid PDU received", true},
      {"reply of 20 bytes", 2, 2, 1, Bytes(20, 0), "ISO : Invalid PDU received", true},
  };
  for (const auto& c : cases) {
    auto items = byteItems(c.items, c.amount);
    for (auto& it : items) it.Error = "untouched";
    fake->requests.clear();
    fake->replies = {c.reply};
    EXPECT_EQ(write(items, c.count).Message(), c.err) << c.name;
    EXPECT_EQ(fake->requests.size(), c.sent ? 1u : 0u) << c.name;
    EXPECT_EQ(items[0].Error, "untouched") << c.name;
  }
}

TEST(S7DataItemList, SortOrdersTheReferencesNotTheItems) {
  std::vector<S7DataItem> items = {byteItem(30, 1), byteItem(10, 1), byteItem(20, 1), byteItem(10, 2)};
  s7::S7DataItemList list;
  // The list holds addresses into `items`, so that vector must not grow while the list is in use:
  // a reallocation would leave them dangling.
  for (auto& it : items) list.Items.push_back(&it);
  s7::Sort(list);
  std::vector<int> starts;
  for (const S7DataItem* p : list.Items) starts.push_back(p->Start);
  EXPECT_EQ(starts, (std::vector<int>{80, 80, 160, 240}));
  EXPECT_EQ(list.Items[2], &items[2]);
  EXPECT_EQ(list.Items[3], &items[0]);
  // Equal starts may come in either order, but both items are still there.
  EXPECT_TRUE((list.Items[0] == &items[1] && list.Items[1] == &items[3]) ||
              (list.Items[0] == &items[3] && list.Items[1] == &items[1]));
  // The caller's items keep their places.
  EXPECT_EQ(items[0].Start, 240);
  EXPECT_EQ(items[1].Start, 80);
}

}  // namespace
