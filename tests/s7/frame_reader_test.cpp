/*
 * Feeds ReadFrame from byte strings in memory and checks which frames it accepts, how much it
 * consumes and which error the end of a stream becomes. ReadFrame asks for bytes through a
 * callback, and MemoryStream answers it while recording its position and the size of each request.
 * The tests can therefore check what was left unread as well as the result. The position only
 * moves forward, so each case builds its own stream.
 */
#include "s7/frame_reader.h"

#include <gtest/gtest.h>

#include "s7_test_util.h"

namespace {

using s7::Bytes;
using s7test::CotpOnlyFrame;
using s7test::FrameOfLength;

// Serves reads from a byte string the way a stream would.
struct MemoryStream {
  explicit MemoryStream(Bytes d) : data(std::move(d)) {}
  Bytes data;
  size_t pos = 0;
  std::vector<size_t> readSizes;
  // Fills the whole buffer or fails. Running dry is a plain end only when no byte was left at the
  // start of a frame: with two bytes left and four asked for, it copies both and reports an
  // unexpected end.
  core::Error operator()(std::span<uint8_t> buf, bool frameStart) {
    readSizes.push_back(buf.size());
    size_t n = std::min(buf.size(), data.size() - pos);
    std::copy_n(data.begin() + pos, n, buf.begin());
    pos += n;
    if (n == buf.size()) return {};
    return (n == 0 && frameStart) ? core::Eof() : core::UnexpectedEof();
  }
};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

core::Result<Bytes> readFrom(MemoryStream& s, uint8_t& pduType) {
  // The lambda refers to the caller's stream, so position and read sizes can be checked
  // afterwards.
  return s7::ReadFrame([&s](std::span<uint8_t> b, bool start) { return s(b, start); }, pduType);
}

TEST(ReadFrame, LengthLimits) {
  struct Case {
    size_t length;
    bool accepted;
  };
  // Both limits are inclusive: 16 and 487 pass, 15 and 488 do not.
  for (const Case c : {Case{15, false}, Case{16, true}, Case{487, true}, Case{488, false}, Case{8, false}}) {
    MemoryStream s{FrameOfLength(c.length)};
    uint8_t type = 0;
    auto r = readFrom(s, type);
    if (c.accepted) {
      ASSERT_TRUE(r) << c.length << ": " << r.error().Message();
      EXPECT_EQ(*r, s.data);
      EXPECT_EQ(type, 0xF0);
    } else {
      ASSERT_FALSE(r) << c.length;
      EXPECT_EQ(r.error().Message(), "s7: invalid pdu");
      // Four bytes are the header alone, so the length is judged before any of the body is
      // requested.
      EXPECT_EQ(s.pos, 4u) << "the rest of a rejected frame stays unread";
    }
  }
}

TEST(ReadFrame, SkipsCotpOnlyFramesAndReadsExactLengths) {
  Bytes reply = s7test::AreaReadReply({1, 2, 3});
  MemoryStream s{concat({CotpOnlyFrame(), CotpOnlyFrame(), reply, Bytes{0xEE}})};
  uint8_t type = 0;
  auto r = readFrom(s, type);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, reply);
  EXPECT_EQ(s.pos, s.data.size() - 1) << "nothing after the frame is consumed";
  // Each frame takes two reads, four header bytes and then the rest, so a skipped 7-byte frame
  // shows up as 4, 3.
  const std::vector<size_t> expected = {4, 3, 4, 3, 4, reply.size() - 4};
  EXPECT_EQ(s.readSizes, expected);
}

TEST(ReadFrame, EndOfStream) {
  struct Case {
    const char* name;
    Bytes data;
    const core::Error* want;
    bool headerFailure;
  };
  Bytes reply = s7test::AreaReadReply({1, 2, 3});
  const std::vector<Case> cases = {
      {"nothing", {}, &core::Eof(), true},
      {"half a header", {0x03, 0x00}, &core::UnexpectedEof(), true},
      {"header only", Bytes(reply.begin(), reply.begin() + 4), &core::UnexpectedEof(), false},
      {"cut in the body", Bytes(reply.begin(), reply.end() - 1), &core::UnexpectedEof(), false},
      {"cut in a COTP-only frame", {0x03, 0x00, 0x00, 0x07, 0x02}, &core::UnexpectedEof(), false},
  };
  for (const auto& c : cases) {
    MemoryStream s{c.data};
    uint8_t type = 0;
    int headerErrors = 0;
    // The last callback runs only when the header read fails. The 7-byte frame cut to 5 bytes has
    // a full header, so its error is returned without that call.
    auto r = s7::ReadFrame([&s](std::span<uint8_t> b, bool start) { return s(b, start); }, type,
                           [&](const core::Error&) { ++headerErrors; });
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(core::Is(r.error(), *c.want)) << c.name << ": " << r.error().Message();
    EXPECT_EQ(headerErrors, c.headerFailure ? 1 : 0) << c.name;
  }
}

}  // namespace
