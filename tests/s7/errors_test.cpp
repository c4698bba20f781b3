/*
 * Checks how failure codes become text and how callers tell failures apart without reading that
 * text. Numeric client codes go through ErrorText and NewError, CPU return codes are first mapped
 * to client codes by CPUError, and S7 byte pairs are turned into an S7Error. The later tests feed
 * scripted replies through ClientImpl::send to show which reply bytes choose which of these
 * errors. Texts are compared character by character, so a change of wording in the tables, even of
 * punctuation, must be repeated here.
 */
#include "s7/errors.h"

#include <gtest/gtest.h>

#include "s7/client.h"
#include "s7_test_util.h"

namespace {

using namespace s7;

// A code without an entry falls back to a text holding the number in decimal with its sign:
// 0x01A00000 gives "(27262976)" and -7 gives "(-7)". Negative codes can still be listed, as -5 is,
// so the sign alone does not make a code unknown.
TEST(ErrorText, KnownAndUnknownCodes) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0x00000000, "OK"},
      {0x00030000, "ISO : Invalid PDU received"},
      {0x00040000, "ISO : Invalid Buffer passed to Send/Receive"},
      {0x00100000, "CLI : Error in PDU negotiation"},
      {0x00400000, "CLI : too may items (>20) in multi read/write"},
      {0x00700000, "CPU : total data exceeds the PDU size"},
      {0x02200000, "CLI : The buffer supplied is too small to accomplish the operation"},
      {0x02300000, "CLI : function refused by CPU (Unknown error)"},
      {0x00002751, "TCP : Unreachable host"},
      {-5, "TCP : Error receiving Data"},
      {5, "CLI : Unknown error (5)"},
      {-7, "CLI : Unknown error (-7)"},
      {0x01A00000, "CLI : Unknown error (27262976)"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(ErrorText(code), text) << std::hex << code;
  EXPECT_EQ(NewError(errCliAlreadyRun).Message(), "CPU : PLC already RUN");
}

// Several return codes may share one client code: 0x000A and 0xD209 both give 0x00C00000. Two
// values mean success and give 0, namely 0x0000 and 0xD605. An unlisted value such as 0x00FF must
// not pass as success; it becomes 0x02300000, whose text in the test above is "function refused by
// CPU (Unknown error)".
TEST(CPUError, MapsReturnCodes) {
  const std::vector<std::pair<uint32_t, int>> cases = {
      {0x0000, 0},          {0x000A, 0x00C00000}, {0xD605, 0},          {0x0005, 0x00900000},
      {0x0006, 0x00A00000}, {0x0007, 0x00B00000}, {0x8104, 0x01400000}, {0x8500, 0x00700000},
      {0xD209, 0x00C00000}, {0xD241, 0x01D00000}, {0xD602, 0x01E00000}, {0xD604, 0x01F00000},
      {0xDC01, 0x00D00000}, {0x00FF, 0x02300000}, {0x0001, 0x02300000}, {0xFFFF, 0x02300000},
  };
  for (const auto& [rc, code] : cases) EXPECT_EQ(CPUError(rc), code) << std::hex << rc;
}

// The closing apostrophe belongs to the expected text although no opening one exists. An unlisted
// pair is shown as one decimal number, high byte first: 0x12 and 0x34 give 0x12 * 256 + 0x34 =
// 4660.
TEST(S7Error, FormatsMessageWithClosingApostrophe) {
  const std::vector<std::tuple<uint8_t, uint8_t, std::string>> cases = {
      {0x81, 0x04, "S7: exception (Not context)'"},
      {0x00, 0x00, "S7: exception (UNKNOWN ERROR: 0)'"},
      {0xD2, 0x09, "S7: exception (block doesn\u2019t exist)'"},
      {0x02, 0x06, "S7: exception (can\u2019t set handle)'"},
      {0x02, 0x07, "S7: exception (data segment isn\u2019t locked)'"},
      {0xFF, 0xFF, "S7: exception (timeout, check RS232 interface)'"},
      {0xD0, 0xA1, "S7: exception (Step7: function is not allowed in the current protection level.)'"},
      {0x12, 0x34, "S7: exception (UNKNOWN ERROR: 4660)'"},
  };
  for (const auto& [high, low, text] : cases) {
    S7Error e(high, low);
    EXPECT_EQ(e.Error(), text);
    core::Error err = NewS7Error(high, low);
    EXPECT_EQ(err.Message(), text);
    // The two bytes must survive inside the general error type, so that a caller can get them back
    // through As instead of parsing the message. The null check is an ASSERT because the next
    // lines dereference the pointer.
    const S7Error* as = core::As<S7Error>(err);
    ASSERT_NE(as, nullptr);
    EXPECT_EQ(as->High, high);
    EXPECT_EQ(as->Low, low);
  }
}

// One number of every class of the message table, and unlisted neighbours.
TEST(S7Error, MessageOfEachClass) {
  // The lookup needs both bytes. Low byte 0x04 is listed under 0x81 but not under 0x82, so the
  // pair 0x82, 0x04 must give 33284 (0x8204) as unknown and not borrow the text of the other
  // class.
  const std::vector<std::tuple<uint8_t, uint8_t, std::string>> cases = {
      {0x00, 0x01, "No data from I/O module"},
      {0x00, 0x03,
       "object access not allowed: occurs when access to timer and counter data type is set to signed integer and not "
       "BCD"},
      {0x01, 0x0C, "data does not exist or is locked"},
      {0x02, 0x05,
       "interface not initialized; this may be due to an invalid MPI address (local or remote ID) or the PLC is not "
       "communicating on the MPI network"},
      {0x03, 0x1B, "-"},
      {0x03, 0x81, "hardware error"},
      {0x40, 0x03, "MPI communication in progress"},
      {0x80, 0x01, "not permitted in this mode"},
      {0x81, 0x0A, "object doesn\u2019t exist. This may be due to a data block that doesn\u2019t exist in the PLC"},
      {0x83, 0x01, "not enough memory on CPU"},
      {0x84, 0x02, "maybe CPU already in RUN or already in STOP"},
      {0x85, 0x00, "wrong PDU (response data) size"},
      {0x87, 0x02, "Not address"},
      {0xD0, 0x02, "Step7: variant of command is illegal."},
      {0xD2, 0x42,
       "protection violation while processing F-blocks; F-blocks can only be processed after password input"},
      {0xD4, 0x09, "diagnosis: DP Error"},
      {0xD8, 0x02, "this job does not exist"},
      {0xDC, 0x01, "maybe invalid BCD code or Invalid time format"},
      {0xEF, 0x01, "wrong ID2, cyclic job handle"},
      {0xFF, 0xCF, "API function called with an invalid parameter"},
      // Beside listed numbers, and a listed low byte under another class.
      {0x00, 0x02, "UNKNOWN ERROR: 2"},
      {0x85, 0x01, "UNKNOWN ERROR: 34049"},
      {0xD8, 0x01, "UNKNOWN ERROR: 55297"},
      {0x82, 0x04, "UNKNOWN ERROR: 33284"},
  };
  for (const auto& [high, low, message] : cases) {
    // Only the inner message is listed above; the fixed prefix and suffix are added here. The
    // casts to int make a failure print numbers, since a uint8_t would be streamed as a character.
    EXPECT_EQ(S7Error(high, low).Error(), "S7: exception (" + message + ")'")
        << std::hex << int(high) << " " << int(low);
  }
}

// Failures carry their code: callers recognise them by it, not by the text.
TEST(ClientError, CarriesItsCode) {
  core::Error err = NewError(errIsoInvalidPDU);
  EXPECT_EQ(err.Message(), "ISO : Invalid PDU received");
  EXPECT_EQ(ErrorCode(err), errIsoInvalidPDU);
  EXPECT_TRUE(HasCode(err, errIsoInvalidPDU));
  EXPECT_FALSE(HasCode(err, errCliInvalidPlcAnswer));
  // Through wrapping, and with a longer text of the same code.
  core::Error wrapped = core::Wrapf(err, "写入失败:{}", err);
  EXPECT_TRUE(HasCode(wrapped, errIsoInvalidPDU));
  // A caller may replace the standard text, here to add a detail, and the code stays the one
  // passed as first argument.
  EXPECT_EQ(ErrorCode(NewError(errIsoInvalidDataSize, "ISO : Invalid Buffer passed to Send/Receive'20'")),
            errIsoInvalidDataSize);
  // The text alone is no code.
  EXPECT_FALSE(ErrorCode(core::New("ISO : Invalid PDU received")).has_value());
  // An empty error carries no code at all, so asking it for code 0 is false, even though IsSuccess
  // accepts both an empty error and the code 0.
  EXPECT_FALSE(HasCode(core::Error(), 0));
}

TEST(ClientError, SuccessIsNoErrorOrTheCodeZero) {
  EXPECT_TRUE(IsSuccess(core::Error()));
  // CPUError maps 0xD605 to 0, and NewError(0) is then an error object with the text "OK". Code
  // that takes such a result must ask IsSuccess, which also accepts the zero code.
  EXPECT_TRUE(IsSuccess(NewError(CPUError(0xD605))));
  EXPECT_EQ(NewError(0).Message(), "OK");
  EXPECT_FALSE(IsSuccess(NewError(errCliItemNotAvailable)));
  EXPECT_FALSE(IsSuccess(core::New("OK")));
  // Unlike HasCode, IsSuccess does not look through wrapping: once a zero code has been wrapped,
  // it counts as a failure. A plain error that merely reads "OK" is a failure as well.
  EXPECT_FALSE(IsSuccess(core::Wrap(NewError(0), "OK")));
  EXPECT_FALSE(IsSuccess(ErrAmountMismatch()));
}

TEST(ClientError, AmountMismatchIsRecognisedByIdentity) {
  EXPECT_EQ(ErrAmountMismatch().Message(), "reqAmount!=resAmount");
  // Is finds the shared error object beneath a wrapper. Another error with the same text does not
  // match, so code reporting this condition has to return ErrAmountMismatch() itself.
  EXPECT_TRUE(core::Is(core::Wrap(ErrAmountMismatch(), "x"), ErrAmountMismatch()));
  EXPECT_FALSE(core::Is(core::New("reqAmount!=resAmount"), ErrAmountMismatch()));
}

// The shared reply check of every exchange.
TEST(ClientSend, ReplyMarkerByteSelectsS7Error) {
  struct Case {
    const char* name;
    s7::Bytes reply;
    std::string err;  // empty: no error
  };
  s7::Bytes base = s7test::AreaReadReply({1, 2});
  // Works on a fresh copy for each call, so the cases differ from the conforming reply in byte 1
  // alone and do not affect one another.
  auto marked = [&](uint8_t marker) {
    s7::Bytes b = base;
    b[1] = marker;
    return b;
  };
  // Byte 1 decides where the error pair is taken from. With marker 3 the bytes 00 05 at 10-11 give
  // error 5, the address limit text. With marker 7 the two length bytes are read as a pair, so the
  // number shown equals the frame size. If the reply is too short to hold the chosen bytes, the
  // result is the invalid PDU error; a reply of one byte has no marker and passes.
  const std::vector<Case> cases = {
      {"conforming", base, ""},
      {"marker 1", marked(1), "S7: exception (UNKNOWN ERROR: 0)'"},
      {"marker 2", marked(2), "S7: exception (UNKNOWN ERROR: 0)'"},
      // bytes 10-11 of the frame are 00 05 (redundancy id low byte, PDU reference high byte)
      {"marker 3 takes bytes 10-11", marked(3), "S7: exception (the desired address is beyond limit for this PLC)'"},
      // bytes 2-3 are the TPKT length
      {"marker 7 takes bytes 2-3", marked(7), fmt::format("S7: exception (UNKNOWN ERROR: {})'", base.size())},
      {"marker 4 ignored", marked(4), ""},
      {"marker 3 without bytes 10-11", {0x00, 0x03, 0x00}, "ISO : Invalid PDU received"},
      {"marker 7 without byte 3", {0x00, 0x07, 0x00}, "ISO : Invalid PDU received"},
      {"one byte", {0x03}, ""},
  };
  for (const auto& c : cases) {
    // A new fake and client per case keep a leftover reply from reaching the next case.
    auto fake = std::make_shared<s7test::FakeHandler>();
    fake->replies.push_back(c.reply);
    s7::ClientImpl cl(fake);
    auto ex = cl.send(s7::Bytes{0x01});
    EXPECT_EQ(ex.Err.Message(), c.err) << c.name;
    EXPECT_EQ(ex.Reply, c.reply) << c.name;  // the reply is kept even with an error
  }
}

TEST(ClientSend, EmptyReplyAndTransportError) {
  auto fake = std::make_shared<s7test::FakeHandler>();
  // Queues one reply that has no bytes, which differs from queuing nothing: the first send
  // receives it and must report it as empty, and the second finds the script used up.
  fake->replies.push_back({});
  s7::ClientImpl cl(fake);
  EXPECT_EQ(cl.send(s7::Bytes{0x01}).Err.Message(), "s7: response data is empty");
  // No scripted reply left: the fake's own failure comes back unchanged.
  auto ex = cl.send(s7::Bytes{0x01});
  EXPECT_EQ(ex.Err.Message(), "no scripted reply");
  EXPECT_TRUE(ex.Reply.empty());
}

}  // namespace
