/*
 * Checks how S7 job frames are built, how a reply is matched to its request, and where protocol
 * traces go. The matching compares the PDU reference and, for an acknowledgement, the function
 * code; it runs first on hand-made frames and then through a client on a scripted connection.
 * Frames are written with a header first and get their true length only from FinishFrame.
 */
#include "s7/wire.h"

#include <gtest/gtest.h>

#include "s7/client.h"
#include "s7/errors.h"
#include "s7/tcp_client_handler.h"
#include "s7_test_util.h"

namespace {

using s7::Bytes;
using s7test::ScriptedServer;

// A read job as the client sends it (PDU reference 0x0500, function 04).
Bytes readJob() {
  s7::ByteWriter w;
  s7::PutJobHeader(w, s7::kFunctionRead, 1);
  // The item stays zeroed, since matching a reply looks at the header and not at what is read.
  w.Zeros(s7::kRequestItemSize);
  s7::FinishFrame(w);
  return std::move(w).Take();
}

// Works on its own copy, so one reply can serve several cases. The reference goes in high byte
// first, and at() throws if the frame is too short to hold one.
Bytes withRef(Bytes frame, uint16_t ref) {
  frame.at(s7::kPduRefAt) = static_cast<uint8_t>(ref >> 8);
  frame.at(s7::kPduRefAt + 1) = static_cast<uint8_t>(ref);
  return frame;
}

TEST(PutJobHeader, WritesTheJobHeaderOfTheGivenFunctionAndCount) {
  s7::ByteWriter w;
  s7::PutJobHeader(w, s7::kFunctionWrite, 3);
  // The length field starts as 0x1F, 31, and FinishFrame replaces it with the real size, 19 here
  // because no items follow. The parameter length 0x26 is 38: 2 bytes for function and count plus
  // 3 items of 12.
  const Bytes want = {0x03, 0x00, 0x00, 0x1F, 0x02, 0xF0, 0x80, 0x32, 0x01, 0x00,
                      0x00, 0x05, 0x00, 0x00, 0x26, 0x00, 0x00, 0x05, 0x03};
  EXPECT_EQ(w.View(), want);
  s7::FinishFrame(w);
  EXPECT_EQ(s7test::U16(w.View(), s7::kTpktLengthAt), 19);
}

TEST(VerifyReply, RefusesAReplyToAnotherRequest) {
  const Bytes job = readJob();
  const Bytes reply = withRef(s7test::AreaReadReply({1, 2}), 0x0500);
  Bytes otherFunction = reply;
  otherFunction.at(s7::kAckFunctionAt) = s7::kFunctionWrite;
  // Message type 7 keeps its reference, 05 00, in the same place but has no acknowledged function
  // to compare, so the reference alone decides.
  Bytes userdata = s7test::DataFrame({0x32, 0x07, 0x00, 0x00, 0x05, 0x00, 0x00, 0x08, 0x00, 0x00});
  struct Case {
    const char* name;
    Bytes request;
    Bytes reply;
    std::string err;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"same reference and function", job, reply, ""},
      {"other reference", job, withRef(reply, 0x0400), "CLI : invalid CPU answer"},
      {"other function", job, otherFunction, "CLI : invalid CPU answer"},
      {"userdata of the same reference", job, userdata, ""},
      {"userdata of another reference", job, withRef(userdata, 0x0700), "CLI : invalid CPU answer"},
      // Too short to tell, or no S7 frame: the operation's own checks judge these.
      {"reply without reference", job, s7test::FrameOfLength(12), ""},
      {"not S7", job, s7test::FrameOfLength(22), ""},
      {"COTP only", job, s7test::CotpOnlyFrame(), ""},
      {"empty", job, {}, ""},
  };
  for (const auto& c : cases) {
    core::Error err = s7::VerifyReply(c.request, c.reply);
    EXPECT_EQ(err.Message(), c.err) << c.name;
    if (err) {
      EXPECT_TRUE(s7::HasCode(err, s7::errCliInvalidPlcAnswer)) << c.name;
    }
  }
}

// The TCP handler refuses a reply that answers another request, so a late
// reply can never be read as the data of the current one.
TEST(VerifyReply, TheTcpClientRefusesAReplyForTheWrongReference) {
  ScriptedServer srv([](int fd) {
    if (ScriptedServer::ReadFrame(fd).empty()) return;
    ScriptedServer::Write(fd, s7test::ConnectConfirm());
    if (ScriptedServer::ReadFrame(fd).empty()) return;
    ScriptedServer::Write(fd, s7test::NegotiationReply(240));
    // Both jobs go out with reference 0x0500, so the first reply matches and the second, 0x0501,
    // must be refused.
    for (uint16_t ref : {0x0500, 0x0501}) {
      Bytes req = ScriptedServer::ReadFrame(fd);
      if (req.empty()) return;
      ScriptedServer::Write(fd, withRef(s7test::AreaReadReply({7, 8}), ref));
    }
    ScriptedServer::WaitClosed(fd);
  });
  std::shared_ptr<s7::TCPClientHandler> h = s7::NewTCPClientHandler("127.0.0.1", srv.port(), 0x0100, 0x0102);
  ASSERT_FALSE(h->Connect());
  auto client = s7::NewClient(h);
  Bytes buf(2);
  ASSERT_FALSE(client->AGReadDB(1, 0, 2, buf));
  EXPECT_EQ(buf, (Bytes{7, 8}));
  Bytes again(2);
  core::Error err = client->AGReadDB(1, 0, 2, again);
  EXPECT_EQ(err.Message(), "CLI : invalid CPU answer");
  // The zeroes the buffer started with are still there: a refused reply copies nothing to the
  // caller.
  EXPECT_EQ(again, (Bytes{0, 0}));
  h->Close();
}

// Protocol traces go to the handler's sink; standard output is only the default.
TEST(TraceSink, TracesGoToTheSinkTheOwnerSets) {
  ScriptedServer srv([](int fd) {
    if (ScriptedServer::ReadFrame(fd).empty()) return;
    ScriptedServer::Write(fd, s7test::FrameOfLength(23));
  });
  std::shared_ptr<s7::TCPClientHandler> h = s7::NewTCPClientHandler("127.0.0.1", srv.port(), 0x0100, 0x0102);
  std::string traced;
  // Set before Connect, which writes the line. The sink replaces standard output rather than
  // adding to it.
  h->Tracer = [&traced](std::string_view text) { traced += text; };
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(h->Connect().Message(), "ISO : Invalid PDU received");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(traced, "isoConnect error, size != 22\n");

  // The client's request dump goes through the handler's sink as well.
  struct Traced : s7test::FakeHandler {
    std::string* out;
    void Trace(std::string_view text) const override { *out += text; }
  };
  auto tracing = std::make_shared<Traced>();
  tracing->out = &traced;
  // Queued before the write, which needs an answer; 0xFF is the S7 return code for an item that
  // succeeded.
  tracing->replies.push_back(s7test::WriteReply({0xFF}));
  traced.clear();
  s7::ClientImpl cl{tracing};
  std::vector<s7::S7DataItem> items(1);
  items[0].Area = s7::S7AreaMK;
  items[0].WordLen = s7::S7WLByte;
  items[0].Amount = 1;
  items[0].Data = {9};
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(cl.AGWriteMulti(items, 1));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // The dump is in decimal, 37 bytes as byte 3 says. Near the end, 4 0 8 gives the length as 8
  // bits, then come the value 9 and a zero that pads it to an even size. The data length of 6
  // counts that padding.
  EXPECT_EQ(traced, "[3 0 0 37 2 240 128 50 1 0 0 5 0 0 14 0 6 5 1 18 10 16 2 0 1 0 0 131 0 0 0 0 4 0 8 9 0]\n");
}

}  // namespace
