// Run control, system information, blocks and password against scripted
// replies: the request bytes sent and how each reply is judged.
#include <gtest/gtest.h>

#include "s7/client.h"
#include "s7/telegrams.h"
#include "s7_test_util.h"

namespace {

using s7::Bytes;
using s7test::DataFrame;
using s7test::U16;

// A userdata reply: parameter head 00 01 12 08 12 8<group> <sub> <seq> 00
// <last> <error word>, then return code, transport size, length and payload.
struct UserData {
  // Callers name the fields they set, and C++ wants designated initialisers in declaration order,
  // so moving a field here breaks them. The defaults make a good, final fragment of group 4.
  uint8_t group = 4;
  uint8_t sub = 1;
  uint8_t seq = 0;
  uint8_t more = 0;
  uint16_t err = 0;
  // 0xFF is success. A reply can carry a bad return code with a zero error word or the reverse,
  // and the operations differ in which of the two they heed.
  uint8_t rc = 0xFF;
  Bytes payload{};
  // Builds the S7 part and leaves the outer framing to DataFrame, which puts seven bytes ahead. In
  // the finished frame the parameter starts at 7 + 10 = 17, the return code at 17 + 12 = 29 and
  // the payload at 33; the offsets used by the tests follow from this.
  Bytes Frame() const {
    Bytes s7 = {0x32, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x0C, 0x00, 0x00};
    Bytes param = {0x00,
                   0x01,
                   0x12,
                   0x08,
                   0x12,
                   static_cast<uint8_t>(0x80 | group),
                   sub,
                   seq,
                   0x00,
                   more,
                   static_cast<uint8_t>(err >> 8),
                   static_cast<uint8_t>(err)};
    Bytes data = {rc, static_cast<uint8_t>(rc == 0xFF ? 0x09 : 0x00), static_cast<uint8_t>(payload.size() >> 8),
                  static_cast<uint8_t>(payload.size())};
    data.insert(data.end(), payload.begin(), payload.end());
    s7[8] = static_cast<uint8_t>(data.size() >> 8);
    s7[9] = static_cast<uint8_t>(data.size());
    s7.insert(s7.end(), param.begin(), param.end());
    s7.insert(s7.end(), data.begin(), data.end());
    return DataFrame(s7);
  }
};

// First SZL fragment: id, index, record length and count, then the records.
Bytes szlPayload(uint16_t id, uint16_t index, uint16_t recLen, uint16_t count, const Bytes& records) {
  // Big-endian words, eight bytes in all. Record length and count are written as given and not
  // compared with the records, so a test can announce more than it sends.
  Bytes p = {static_cast<uint8_t>(id >> 8),    static_cast<uint8_t>(id),          static_cast<uint8_t>(index >> 8),
             static_cast<uint8_t>(index),      static_cast<uint8_t>(recLen >> 8), static_cast<uint8_t>(recLen),
             static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
  p.insert(p.end(), records.begin(), records.end());
  return p;
}

// A PI-service or stop acknowledgement: ack-data header, then the parameter.
Bytes ackJob(uint16_t errWord, const Bytes& param) {
  // The ack-data header is 12 bytes with its error word, so the function code lands at 7 + 12 = 19
  // of the frame. No data part follows, hence the zero length.
  Bytes s7 = s7test::AckHeader(static_cast<uint16_t>(param.size()), 0, errWord);
  s7.insert(s7.end(), param.begin(), param.end());
  return DataFrame(s7);
}

struct ControlFixture : ::testing::Test {
  std::shared_ptr<s7test::FakeHandler> fake = std::make_shared<s7test::FakeHandler>(240);
  s7::ClientImpl cl{fake};
  // Replaces what is left of the queue. Requests recorded so far are kept, so indexes into
  // fake->requests run across several scripts within a test.
  void script(std::initializer_list<Bytes> replies) { fake->replies.assign(replies.begin(), replies.end()); }
};

// The function code in the reply must be the one asked for, 0x28 for a start and 0x29 for a stop,
// and a 0x02 after it says the PLC was already in that state. Frames of 18 and 19 bytes end before
// offset 19, where the code would be.
TEST_F(ControlFixture, RunControlJudgesTheAcknowledgement) {
  using Op = core::Error (s7::ClientImpl::*)();
  const struct {
    const char* name;
    Op op;
    Bytes reply;
    const char* want;  // "" success
  } cases[] = {
      {"start ok", &s7::ClientImpl::PLCHotStart, ackJob(0, {0x28}), ""},
      {"cold start ok", &s7::ClientImpl::PLCColdStart, ackJob(0, {0x28}), ""},
      {"stop ok", &s7::ClientImpl::PLCStop, ackJob(0, {0x29}), ""},
      {"already run", &s7::ClientImpl::PLCHotStart, ackJob(0x8402, {0x28, 0x02}), "CPU : PLC already RUN"},
      {"already stop", &s7::ClientImpl::PLCStop, ackJob(0x8402, {0x29, 0x02}), "CPU : PLC already STOP"},
      {"other function", &s7::ClientImpl::PLCHotStart, ackJob(0, {0x29}), "CPU : Cannot start PLC"},
      {"refused", &s7::ClientImpl::PLCStop, ackJob(0xD241, {0x29}), "CPU : Cannot stop PLC"},
      {"short", &s7::ClientImpl::PLCStop, s7test::FrameOfLength(18), "ISO : Invalid PDU received"},
      {"no function", &s7::ClientImpl::PLCStop, s7test::FrameOfLength(19), "ISO : Invalid PDU received"},
  };
  for (const auto& c : cases) {
    script({c.reply});
    core::Error err = (cl.*c.op)();
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.name;
  }
  ASSERT_EQ(fake->requests.size(), std::size(cases));
  EXPECT_EQ(fake->requests[0], Bytes(s7::s7HotStartTelegram.begin(), s7::s7HotStartTelegram.end()));
  EXPECT_EQ(fake->requests[1], Bytes(s7::s7ColdStartTelegram.begin(), s7::s7ColdStartTelegram.end()));
  EXPECT_EQ(fake->requests[2], Bytes(s7::s7StopTelegram.begin(), s7::s7StopTelegram.end()));
}

TEST_F(ControlFixture, StatusIsTheModeByteOfSzl0424) {
  // The mode is the fourth byte of the 20-byte record, after the eight-byte list head, so it sits
  // at 33 + 8 + 3 = 44 of the frame.
  auto status = [](uint8_t mode) {
    return UserData{.payload = szlPayload(0x0424, 0, 20, 1, Bytes{0x51, 0x01, 0xFF, mode, 0, 0, 0, 0, 0, 0,
                                                                  0,    0,    0,    0,    0, 0, 0, 0, 0, 0})}
        .Frame();
  };
  // Mode 0x05 comes back as 4, like 0x04. The error word is judged ahead of the return code, which
  // is why two different messages are expected for 0x0A. The three-byte record ends just before
  // the mode byte.
  const struct {
    Bytes reply;
    int want;
    const char* err;
  } cases[] = {
      {status(0x08), 8, ""},
      {status(0x04), 4, ""},
      {status(0x00), 0, ""},
      {status(0x05), 4, ""},
      {UserData{.err = 0xD401, .rc = 0x0A}.Frame(), 0, "CLI : function refused by CPU (Unknown error)"},
      {UserData{.rc = 0x0A, .payload = Bytes(4)}.Frame(), 0, "CLI : invalid CPU answer"},
      {UserData{.payload = szlPayload(0x0424, 0, 20, 1, {0x51, 0x01, 0xFF})}.Frame(), 0,
       "CLI : Invalid data size received"},
      {s7test::FrameOfLength(30), 0, "ISO : Invalid PDU received"},
  };
  for (const auto& c : cases) {
    script({c.reply});
    auto got = cl.PLCGetStatus();
    if (*c.err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(fake->requests[0], Bytes(s7::s7GetStatusTelegram.begin(), s7::s7GetStatusTelegram.end()));
}

TEST_F(ControlFixture, ClockIsReadAndSetAsDateAndTime) {
  // The time starts at offset 2 in DATE_AND_TIME form, binary-coded decimal: 0x13 0x45 0x30 is
  // 13:45:30. The last two bytes, 0x12 0x36, hold 123 milliseconds and the weekday 6.
  Bytes clock = {0x00, 0x20, 0x24, 0x03, 0x15, 0x13, 0x45, 0x30, 0x12, 0x36};
  script({UserData{.group = 7, .payload = clock}.Frame()});
  auto t = cl.ReadClock();
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(*t, s7::Helper::GetDateTimeAt(clock, 2).value());
  EXPECT_EQ(fake->requests[0], Bytes(s7::s7GetDatetimeTelegram.begin(), s7::s7GetDatetimeTelegram.end()));

  // Setting is judged by the error word: return code 0x0A passes here, and the same code with
  // error word 0xDC01 fails at the end of the test.
  script({UserData{.group = 7, .sub = 2, .rc = 0x0A}.Frame()});
  ASSERT_FALSE(cl.SetClock(*t));
  Bytes set = fake->requests.back();
  // 29 bytes of fixed telegram, then the ten clock bytes. The time read above is encoded again, so
  // milliseconds and weekday must survive the round trip.
  ASSERT_EQ(set.size(), 39u);
  EXPECT_EQ(Bytes(set.begin() + 29, set.end()), (Bytes{0x00, 0x19, 0x24, 0x03, 0x15, 0x13, 0x45, 0x30, 0x12, 0x36}));
  EXPECT_EQ(Bytes(set.begin(), set.begin() + 29),
            Bytes(s7::s7SetDatetimeTelegram.begin(), s7::s7SetDatetimeTelegram.begin() + 29));

  const struct {
    Bytes reply;
    const char* err;
  } reads[] = {
      {UserData{.group = 7, .err = 0xD0A1, .payload = clock}.Frame(), "CLI : invalid CPU answer"},
      {UserData{.group = 7, .rc = 0x0A}.Frame(), "CLI : invalid CPU answer"},
      {UserData{.group = 7, .payload = Bytes(clock.begin(), clock.end() - 1)}.Frame(),
       "CLI : Invalid data size received"},
      {s7test::FrameOfLength(30), "ISO : Invalid PDU received"},
  };
  for (const auto& c : reads) {
    script({c.reply});
    auto got = cl.ReadClock();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.err);
  }
  script({UserData{.group = 7, .sub = 2, .err = 0xDC01, .rc = 0x0A}.Frame()});
  EXPECT_EQ(cl.SetClock(*t).Message(), "CLI : invalid CPU answer");
}

TEST_F(ControlFixture, SzlFollowsItsFragments) {
  Bytes records(60);
  for (size_t i = 0; i < records.size(); ++i) records[i] = static_cast<uint8_t>(i);
  // The first fragment holds the list head and 40 bytes of records, the second the remaining 20
  // with no head of its own, so the client must strip eight bytes once.
  Bytes head(records.begin(), records.begin() + 40), tail(records.begin() + 40, records.end());
  script({UserData{.seq = 7, .more = 1, .payload = szlPayload(0x001C, 0, 34, 2, head)}.Frame(),
          UserData{.seq = 7, .payload = tail}.Frame()});
  auto szl = cl.ReadSZL(0x001C, 0);
  ASSERT_TRUE(szl) << szl.error().Message();
  // The head announces 2 * 34 = 68 bytes but 60 are sent: the list is returned as received, with
  // the count taken from the head.
  EXPECT_EQ(szl->Data, records);
  EXPECT_EQ(szl->Header.NumberOfDataRecord, 2);
  ASSERT_EQ(fake->requests.size(), 2u);
  const Bytes& first = fake->requests[0];
  EXPECT_EQ(U16(first, 11), 1);
  EXPECT_EQ(U16(first, 29), 0x001C);
  EXPECT_EQ(U16(first, 31), 0);
  const Bytes& next = fake->requests[1];
  EXPECT_EQ(next.size(), 33u);
  // The sequence number of the first reply is echoed here. The continuation names neither list id
  // nor index: its 33 bytes are 17 of framing and header, 12 of parameter and a four-byte data
  // head.
  EXPECT_EQ(next[24], 7);
  EXPECT_EQ(next[22], 0x44);
}

TEST_F(ControlFixture, SzlRefusalsAndEndlessFragmentsFail) {
  // Either a set error word or a return code other than 0xFF is enough to refuse, even with a
  // well-formed list head behind it. Three payload bytes cannot hold that eight-byte head, and a
  // 32-byte frame ends before payload offset 33.
  const struct {
    Bytes reply;
    const char* err;
  } cases[] = {
      {UserData{.err = 0xD401, .rc = 0x0A}.Frame(), "CLI : invalid CPU answer"},
      {UserData{.err = 0xD401, .payload = szlPayload(0x0011, 0, 28, 0, {})}.Frame(), "CLI : invalid CPU answer"},
      {UserData{.rc = 0x0A, .payload = szlPayload(0x0011, 0, 28, 0, {})}.Frame(), "CLI : invalid CPU answer"},
      {UserData{.payload = {0x00, 0x11, 0x00}}.Frame(), "CLI : Invalid data size received"},
      {s7test::FrameOfLength(32), "ISO : Invalid PDU received"},
  };
  for (const auto& c : cases) {
    script({c.reply});
    auto got = cl.ReadSZL(0x0011, 0);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.err);
  }
  // A PLC that always announces one more fragment.
  Bytes more = UserData{.more = 1, .payload = szlPayload(0x0011, 0, 28, 1, Bytes(28))}.Frame();
  fake->respond = [&](const Bytes&) -> core::Result<Bytes> { return more; };
  auto got = cl.ReadSZL(0x0011, 0);
  ASSERT_FALSE(got);
  // What matters is that the client gives up; the count also includes the five requests of the
  // cases above.
  EXPECT_LE(fake->requests.size(), 5000u);
}

TEST_F(ControlFixture, InfoRecordsComeFromTheirLists) {
  // 0x001C: records of 34 bytes, index then a 32-byte name.
  Bytes comp;
  const char* names[] = {"PLC_1", "CPU ST40", "", "Original Siemens Equipment", "SZVC2WAB123456", "CPU ST40 DC/DC/DC"};
  for (int i = 0; i < 6; ++i) {
    Bytes rec(34, 0);
    rec[1] = static_cast<uint8_t>(i + 1);
    std::string n = names[i];
    std::copy(n.begin(), n.end(), rec.begin() + 2);
    comp.insert(comp.end(), rec.begin(), rec.end());
  }
  script({UserData{.payload = szlPayload(0x001C, 0, 34, 6, comp)}.Frame()});
  auto cpu = cl.GetCPUInfo();
  ASSERT_TRUE(cpu) << cpu.error().Message();
  EXPECT_EQ(cpu->ASName, "PLC_1");
  EXPECT_EQ(cpu->ModuleName, "CPU ST40");
  EXPECT_EQ(cpu->Copyright, "Original Siemens Equipment");
  EXPECT_EQ(cpu->SerialNumber, "SZVC2WAB123456");
  EXPECT_EQ(cpu->ModuleTypeName, "CPU ST40 DC/DC/DC");

  Bytes comm = {0x00, 0x01, 0x00, 0xF0, 0x00, 0x08, 0x00, 0x02, 0xDC, 0x6C, 0x00, 0x01, 0x86, 0xA0, 0, 0};
  script({UserData{.payload = szlPayload(0x0131, 1, 40, 1, comm)}.Frame()});
  auto cp = cl.GetCPInfo();
  ASSERT_TRUE(cp) << cp.error().Message();
  EXPECT_EQ(cp->MaxPduLength, 240);
  EXPECT_EQ(cp->MaxConnections, 8);
  EXPECT_EQ(cp->MaxMpiRate, 187500);
  EXPECT_EQ(cp->MaxBusRate, 100000);
  EXPECT_EQ(U16(fake->requests.back(), 29), 0x0131);
  EXPECT_EQ(U16(fake->requests.back(), 31), 1);

  Bytes ident(28, ' ');
  ident[0] = 0;
  ident[1] = 1;
  // The order code field is 20 characters and this text has 19, so the expected code keeps one
  // trailing space.
  std::string mlfb = "6ES7 288-1ST40-0AA1";
  std::copy(mlfb.begin(), mlfb.end(), ident.begin() + 2);
  Bytes fw(28, ' ');
  fw[1] = 7;
  fw[24] = 'V';
  fw[25] = 2;
  fw[26] = 7;
  fw[27] = 1;
  ident.insert(ident.end(), fw.begin(), fw.end());
  script({UserData{.payload = szlPayload(0x0011, 0, 28, 2, ident)}.Frame()});
  auto oc = cl.GetOrderCode();
  ASSERT_TRUE(oc) << oc.error().Message();
  EXPECT_EQ(oc->Code, "6ES7 288-1ST40-0AA1 ");
  EXPECT_EQ(oc->V1, 2);
  EXPECT_EQ(oc->V2, 7);
  EXPECT_EQ(oc->V3, 1);
  EXPECT_EQ(U16(fake->requests.back(), 29), 0x0011);

  Bytes prot = {0x00, 0x04, 0x00, 0x03, 0x00, 0x03, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00};
  script({UserData{.payload = szlPayload(0x0232, 4, 40, 1, prot)}.Frame()});
  auto p = cl.GetProtection();
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->schSchal, 3u);
  EXPECT_EQ(p->schPar, 3u);
  EXPECT_EQ(p->schRel, 1u);
  EXPECT_EQ(p->bartSch, 2u);
  EXPECT_EQ(p->anlSch, 0u);
  EXPECT_EQ(U16(fake->requests.back(), 31), 4);

  // Lists too short for the fields read.
  script({UserData{.payload = szlPayload(0x001C, 0, 34, 5, Bytes(203))}.Frame()});
  // These lists stop one byte before the end of the last field: 203 of 6 * 34 = 204, then 13 of
  // 14, 21 of 22 and 11 of 12.
  EXPECT_EQ(cl.GetCPUInfo().error().Message(), "CLI : Invalid data size received");
  script({UserData{.payload = szlPayload(0x0131, 1, 40, 1, Bytes(13))}.Frame()});
  EXPECT_EQ(cl.GetCPInfo().error().Message(), "CLI : Invalid data size received");
  script({UserData{.payload = szlPayload(0x0011, 0, 28, 1, Bytes(21))}.Frame()});
  EXPECT_EQ(cl.GetOrderCode().error().Message(), "CLI : Invalid data size received");
  script({UserData{.payload = szlPayload(0x0232, 4, 40, 1, Bytes(11))}.Frame()});
  EXPECT_EQ(cl.GetProtection().error().Message(), "CLI : Invalid data size received");
}

Bytes blockEntries(std::initializer_list<uint16_t> numbers) {
  Bytes b;
  // An entry is four bytes, the number big-endian and two more: 300 becomes 01 2C 22 05. The
  // reader has to step by four and skip the last two.
  for (uint16_t n : numbers) {
    b.push_back(static_cast<uint8_t>(n >> 8));
    b.push_back(static_cast<uint8_t>(n));
    b.push_back(0x22);
    b.push_back(0x05);
  }
  return b;
}

TEST_F(ControlFixture, BlockListsAreReadPerType) {
  // The second entry is split between the fragments.
  Bytes entries = blockEntries({1, 2, 300});
  // Cutting twelve bytes at six leaves half an entry in both parts, so the payloads must be joined
  // before they are split into entries.
  script({UserData{.group = 3, .sub = 2, .seq = 3, .more = 1, .payload = Bytes(entries.begin(), entries.begin() + 6)}
              .Frame(),
          UserData{.group = 3, .sub = 2, .seq = 3, .payload = Bytes(entries.begin() + 6, entries.end())}.Frame()});
  auto dbs = cl.ListBlocksOfType(s7::Block_DB);
  ASSERT_TRUE(dbs) << dbs.error().Message();
  EXPECT_EQ(*dbs, (std::vector<int>{1, 2, 300}));
  ASSERT_EQ(fake->requests.size(), 2u);
  EXPECT_EQ(fake->requests[0].size(), 31u);
  EXPECT_EQ(U16(fake->requests[0], 2), 31);
  EXPECT_EQ(fake->requests[0][30], 'A');
  EXPECT_EQ(fake->requests[1][24], 3);

  fake->requests.clear();
  EXPECT_TRUE(cl.ListBlocksOfType('Z').value().empty());
  EXPECT_TRUE(fake->requests.empty()) << "no exchange for an unknown type";

  // Return code 0x0A with a clear error word means no block of this type and gives an empty list,
  // a success. The same code with an error word, or return code 0x05, is a failure.
  const struct {
    Bytes reply;
    const char* err;  // "" empty list
  } cases[] = {
      {UserData{.group = 3, .sub = 2, .rc = 0x0A}.Frame(), ""},
      {UserData{.group = 3, .sub = 2, .err = 0xD0A1, .rc = 0x0A}.Frame(),
       "CLI : function refused by CPU (Unknown error)"},
      {UserData{.group = 3, .sub = 2, .rc = 0x05}.Frame(), "CLI : invalid CPU answer"},
      {s7test::FrameOfLength(32), "ISO : Invalid PDU received"},
  };
  for (const auto& c : cases) {
    script({c.reply});
    auto got = cl.ListBlocksOfType(s7::Block_OB);
    if (*c.err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_TRUE(got->empty());
    }
  }
}

TEST_F(ControlFixture, ListBlocksAsksEachTypeOnceAndReportsTheFirstFailure) {
  fake->respond = [](const Bytes& req) -> core::Result<Bytes> {
    // Data blocks alone are numbered 1, so a list stored under the wrong type shows up.
    return UserData{.group = 3, .sub = 2, .payload = blockEntries({req.at(30) == 'A' ? uint16_t(1) : uint16_t(9)})}
        .Frame();
  };
  auto all = cl.PGListBlocks();
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(fake->requests.size(), 7u);
  EXPECT_EQ(all->DBList, std::vector<int>{1});
  EXPECT_EQ(all->OBList, std::vector<int>{9});
  EXPECT_EQ(all->SFCList, std::vector<int>{9});

  fake->requests.clear();
  fake->respond = [](const Bytes& req) -> core::Result<Bytes> {
    if (req.at(30) == 'A') return s7test::FrameOfLength(20);
    return UserData{.group = 3, .sub = 2, .payload = blockEntries({1})}.Frame();
  };
  // One bad type fails the whole listing, although the other types would have been answered.
  auto failed = cl.PGListBlocks();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "ISO : Invalid PDU received");
}

// Block information payload (after return code, transport size and length).
Bytes blockInfoPayload(uint8_t subType, uint16_t number, uint16_t mc7) {
  // Subtract 33 from a frame offset in the remarks below to get the index here: 42 is p[9].
  Bytes p(78, 0);
  p[0] = 0x30;
  p[1] = 'A';
  p[9] = 0x01;   // flags at 42
  p[10] = 0x05;  // language at 43
  p[11] = subType;
  p[12] = static_cast<uint8_t>(number >> 8);
  p[13] = static_cast<uint8_t>(number);
  // With p[14] and p[15] still zero the four bytes read 0x00000120, which is 288, the load size
  // the test expects.
  p[16] = 0x01;  // load size 47..50 = 0x00010020
  p[17] = 0x20;
  // Dates are days from the start of 1984: 40 years with ten leap days make 14610, and 77 more
  // reach the day in March 2024 that the test expects.
  p[26] = 0x39;  // code date 59..60 = 14687
  p[27] = 0x5F;
  p[32] = 0x00;  // interface date 65..66 = 366
  p[33] = 0x01;
  // 0x016E is 366, the length of leap year 1984, so the date is the first day of 1985.
  p[32] = 0x01;
  p[33] = 0x6E;
  p[34] = 0x00;  // SBB 67..68
  p[35] = 0x14;
  p[38] = 0x00;  // local data 71..72
  p[39] = 0x20;
  p[40] = static_cast<uint8_t>(mc7 >> 8);
  p[41] = static_cast<uint8_t>(mc7);
  std::string author = "SIMULATR", family = "S7-200SM", name = "VMEMORY ";
  std::copy(author.begin(), author.end(), p.begin() + 42);
  std::copy(family.begin(), family.end(), p.begin() + 50);
  std::copy(name.begin(), name.end(), p.begin() + 58);
  p[66] = 0x11;  // version 99
  p[68] = 0xAB;  // checksum 101..102
  // The checksum's second byte is the last one read, which is why the test expects a payload of 69
  // bytes to be refused as too short.
  p[69] = 0xCD;
  return p;
}

TEST_F(ControlFixture, BlockInfoSendsFiveDigitsAndReadsTheFields) {
  script({UserData{.group = 3, .sub = 3, .payload = blockInfoPayload(0x0A, 123, 16)}.Frame()});
  auto info = cl.GetAgBlockInfo(s7::Block_DB, 123);
  ASSERT_TRUE(info) << info.error().Message();
  const Bytes& req = fake->requests[0];
  EXPECT_EQ(Bytes(req.begin() + 30, req.end()), (Bytes{'A', '0', '0', '1', '2', '3', 'A'}));
  EXPECT_EQ(info->BlkFlags, 1);
  EXPECT_EQ(info->BlkLang, 5);
  EXPECT_EQ(info->BlkType, 0x0A);
  EXPECT_EQ(info->BlkNumber, 123);
  EXPECT_EQ(info->LoadSize, 0x120);
  EXPECT_EQ(info->CodeDate, "18.03.2024");
  EXPECT_EQ(info->IntfDate, "01.01.1985");
  EXPECT_EQ(info->SBBLength, 0x14);
  EXPECT_EQ(info->LocalData, 0x20);
  EXPECT_EQ(info->MC7Size, 16);
  EXPECT_EQ(info->Author, "SIMULATR");
  EXPECT_EQ(info->Family, "S7-200SM");
  EXPECT_EQ(info->Header, "VMEMORY ");
  EXPECT_EQ(info->Version, 0x11);
  EXPECT_EQ(info->CheckSum, 0xABCD);

  const struct {
    Bytes reply;
    const char* err;
  } cases[] = {
      {UserData{.group = 3, .sub = 3, .err = 0xD209, .rc = 0x0A}.Frame(), "CPU : Item not available"},
      {UserData{.group = 3, .sub = 3, .payload = Bytes(69)}.Frame(), "CLI : Invalid data size received"},
      {UserData{.group = 3, .sub = 3, .rc = 0x0A, .payload = Bytes(78)}.Frame(), "CLI : invalid CPU answer"},
      {s7test::FrameOfLength(32), "ISO : Invalid PDU received"},
  };
  for (const auto& c : cases) {
    script({c.reply});
    auto got = cl.GetAgBlockInfo(s7::Block_OB, 1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.err);
  }
  fake->requests.clear();
  EXPECT_EQ(cl.GetAgBlockInfo('Z', 1).error().Message(), "CLI : Invalid block type");
  // 70000 still has five digits, so the refusal is for the value, not for the width of the field.
  EXPECT_EQ(cl.GetAgBlockInfo(s7::Block_DB, 70000).error().Message(), "CLI : Invalid block number");
  EXPECT_TRUE(fake->requests.empty());
}

TEST_F(ControlFixture, DBGetAndFillAreSizedByTheBlockInfo) {
  fake->respond = [](const Bytes& req) -> core::Result<Bytes> {
    // Byte 8 is the message type, 0x07 for userdata, which in this test is the block information
    // request; among jobs byte 17 tells a read, 0x04, from a write. The block is reported as six
    // bytes long.
    if (req.at(8) == 0x07) return UserData{.group = 3, .sub = 3, .payload = blockInfoPayload(0x0A, 5, 6)}.Frame();
    if (req.at(17) == 0x04) return s7test::AreaReadReply(Bytes(U16(req, 23), 0x5A));
    return s7test::WriteReply({0xFF});
  };
  Bytes buf(10);
  int size = 0;
  ASSERT_FALSE(cl.DBGet(5, buf, size));
  // Six bytes are read because the block information says so, not because of the ten-byte buffer;
  // the last four stay as they were. Five bytes of room are refused.
  EXPECT_EQ(size, 6);
  EXPECT_EQ(buf, (Bytes{0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0, 0, 0, 0}));
  Bytes small(5);
  EXPECT_EQ(cl.DBGet(5, small, size).Message(), "CLI : The buffer supplied is too small to accomplish the operation");

  fake->requests.clear();
  // Of 0x1A7 the low byte 0xA7 is written. The two requests are the block information and one
  // write covering the block.
  ASSERT_FALSE(cl.DBFill(5, 0x1A7));
  ASSERT_EQ(fake->requests.size(), 2u);
  const Bytes& w = fake->requests[1];
  EXPECT_EQ(U16(w, 25), 5);
  EXPECT_EQ(Bytes(w.end() - 6, w.end()), Bytes(6, 0xA7));
}

TEST_F(ControlFixture, PasswordRepliesAreJudgedByTheErrorWord) {
  // Return code 0x0A in the userdata replies has no influence. Error word 0xD605 counts as
  // success, and an unknown one falls back to the general refusal.
  const struct {
    Bytes reply;
    const char* err;
  } cases[] = {
      {UserData{.group = 5, .rc = 0x0A}.Frame(), ""},
      {UserData{.group = 5, .err = 0xD602, .rc = 0x0A}.Frame(), "CPU : Invalid password"},
      {UserData{.group = 5, .err = 0xD604, .rc = 0x0A}.Frame(), "CPU : No password to set or clear"},
      {UserData{.group = 5, .err = 0xD605, .rc = 0x0A}.Frame(), ""},
      {UserData{.group = 5, .err = 0x1234, .rc = 0x0A}.Frame(), "CLI : function refused by CPU (Unknown error)"},
      {s7test::FrameOfLength(30), "ISO : Invalid PDU received"},
  };
  for (const auto& c : cases) {
    script({c.reply});
    core::Error err = cl.SetSessionPassword("0123456789");
    EXPECT_EQ(err ? err.Message() : "", c.err);
    script({c.reply});
    err = cl.ClearSessionPassword();
    EXPECT_EQ(err ? err.Message() : "", c.err);
  }
  const Bytes& set = fake->requests[0];
  // Ten characters were passed and eight are sent: the rest is cut off before encoding.
  auto enc = s7::EncodePassword("01234567");
  EXPECT_EQ(Bytes(set.begin() + 29, set.end()), Bytes(enc.begin(), enc.end()));
  EXPECT_EQ(fake->requests[1], Bytes(s7::s7ClearPWDTelegram.begin(), s7::s7ClearPWDTelegram.end()));
}

TEST_F(ControlFixture, ReadSendsOneItemPerVariable) {
  // Names are trimmed and case does not matter. Byte-addressed variables send a bit address, 20 *
  // 8 = 160 for MW20, while T3 and C4 send their own number. Timer and counter data start with one
  // extra byte, so 1, 0, 1, 0, 2 is 0x00010002.
  const struct {
    const char* var;
    Bytes reply;
    core::Value want;
    uint8_t ts;
    uint8_t area;
    uint32_t address;
  } cases[] = {
      {" db10.dbx4.7 ", s7test::ReadReply({{0xFF, 0x03, 1, {1}}}), core::Value(true), 0x01, 0x84, 4 * 8 + 7},
      {"MW20", s7test::ReadReply({{0xFF, 0x04, 16, {0x12, 0x34}}}), core::Value(uint16_t(0x1234)), 0x04, 0x83, 160},
      {"DB1.DBD20", s7test::ReadReply({{0xFF, 0x04, 32, {0, 1, 0, 2}}}), core::Value(uint32_t(0x10002)), 0x06, 0x84,
       160},
      {"VB3", s7test::ReadReply({{0xFF, 0x04, 8, {0xFE}}}), core::Value(uint8_t(0xFE)), 0x02, 0x84, 24},
      {"AIW2", s7test::ReadReply({{0xFF, 0x04, 16, {0xFF, 0xFE}}}), core::Value(int16_t(-2)), 0x04, 0x06, 16},
      {"T3", s7test::ReadReply({{0xFF, 0x09, 5, {1, 0, 1, 0, 2}}}), core::Value(uint32_t(0x10002)), 0x1F, 0x1F, 3},
      {"C4", s7test::ReadReply({{0xFF, 0x09, 3, {1, 0, 42}}}), core::Value(uint16_t(42)), 0x1E, 0x1E, 4},
  };
  for (const auto& c : cases) {
    script({c.reply});
    auto got = cl.Read(c.var);
    ASSERT_TRUE(got) << c.var << ": " << got.error().Message();
    // The kind is compared too, because AIW2 must come back signed: 0xFFFE is -2 there and not
    // 65534.
    EXPECT_EQ(got->kind(), c.want.kind()) << c.var;
    EXPECT_EQ(*got, c.want) << c.var;
    const Bytes& req = fake->requests.back();
    EXPECT_EQ(req[22], c.ts) << c.var;
    EXPECT_EQ(U16(req, 23), 1) << c.var;
    EXPECT_EQ(req[27], c.area) << c.var;
    EXPECT_EQ(s7test::U24(req, 28), c.address) << c.var;
  }
  // For a word, two bytes must be both announced and present: the second case announces 8 bits,
  // the third announces 16 but brings one byte. An error word in the header refuses the reply even
  // with good data.
  const struct {
    Bytes reply;
    const char* err;
  } bad[] = {
      {s7test::ReadReply({{0x0A, 0x00, 0, {}}}), "CPU : Item not available"},
      {s7test::ReadReply({{0xFF, 0x04, 8, {1}}}), "CLI : Invalid data size received"},
      {s7test::ReadReply({{0xFF, 0x04, 16, {1}}}), "CLI : Invalid data size received"},
      {s7test::ReadReply({{0xFF, 0x04, 16, {1, 2}}}, 0x8104), "CPU : Function not available"},
      {s7test::FrameOfLength(18), "ISO : Invalid PDU received"},
  };
  for (const auto& c : bad) {
    script({c.reply});
    auto got = cl.Read("MW20");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.err);
  }
  // A name that cannot be parsed fails before anything is sent, so the count must not move.
  size_t before = fake->requests.size();
  EXPECT_EQ(cl.Read("X1").error().Message(), "error when parsing db area");
  EXPECT_EQ(fake->requests.size(), before);
}

}  // namespace
