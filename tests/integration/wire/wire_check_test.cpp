// The client and the simulator talk on loopback under tshark; the s7comm
// dissector must find every frame well formed and see setup, read and write
// jobs with their acknowledgements.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "plcsim/memory_file.h"
#include "plcsim/simulator.h"
#include "raw_peer.h"
#include "s7/client.h"
#include "s7/tcp_client_handler.h"
#include "tshark.h"

namespace plcsim::test {
namespace {

namespace fs = std::filesystem;

// Builds a byte-wise item for the multi calls. Start is a bit address, so byte 100 becomes 800.
// Data gets its full length of amount bytes here.
s7::S7DataItem byteItem(int area, int db, int byte, int amount) {
  return s7::S7DataItem{.Area = area,
                        .WordLen = s7::S7WLByte,
                        .DBNumber = db,
                        .Start = byte * 8,
                        .Amount = amount,
                        .Data = s7::Bytes(static_cast<size_t>(amount)),
                        .Error = {}};
}

// Drives every kind of exchange the driver uses, checking the values too.
void converse(PlcSimulator& sim) {
  std::shared_ptr<s7::TCPClientHandler> handler = s7::NewTCPClientHandler("127.0.0.1", sim.port(), 0x0100, 0x0101);
  ASSERT_FALSE(handler->Connect());
  // The sizes below rest on this negotiated value: a longer PDU would change how the 500-byte read
  // is split.
  ASSERT_EQ(handler->PDULength.load(), 240);
  auto client = s7::NewClient(handler);

  s7::Bytes four = {1, 2, 3, 4};
  s7::Bytes got(4);
  ASSERT_FALSE(client->AGWriteDB(1, 10, 4, four));
  ASSERT_FALSE(client->AGReadDB(1, 10, 4, got));
  EXPECT_EQ(got, four);
  // Three bytes make an odd data length on the wire. The read back touches only the first three
  // bytes of got, so the comparison stops there as well.
  ASSERT_FALSE(client->AGWriteMB(2, 3, std::span(four).first(3)));  // odd data
  ASSERT_FALSE(client->AGReadMB(2, 3, std::span(got).first(3)));
  EXPECT_EQ(std::vector(got.begin(), got.begin() + 3), std::vector(four.begin(), four.begin() + 3));
  ASSERT_FALSE(client->AGWriteAB(0, 2, std::span(four).first(2)));
  ASSERT_FALSE(client->AGReadEB(0, 2, got));
  ASSERT_FALSE(client->AGReadTM(0, 2, got));
  s7::Bytes counter(1);
  // The counter is set in the simulator itself, since the client only reads counters in this
  // conversation.
  ASSERT_FALSE(sim.WriteCounter(0, Counter{0x0107, true}));
  ASSERT_FALSE(client->AGReadCT(0, 1, counter));
  // A reply at PDU 240 has room for 222 data bytes after 18 bytes of headers. Two replies would
  // reach 444 bytes, so 500 needs a third.
  s7::Bytes big(500);
  ASSERT_FALSE(client->AGReadDB(1, 0, 500, big));  // three chunks at PDU 240

  // The index modulo 4 cycles through the areas, which gives four items for each at byte starts 0,
  // 2, up to 30. The sixteen items make a request of 19 + 12 * 16 = 211 bytes, which fits one PDU
  // of 240.
  std::vector<s7::S7DataItem> reads;
  int areas[] = {s7::S7AreaPE, s7::S7AreaPA, s7::S7AreaMK, s7::S7AreaDB};
  for (int i = 0; i < 16; ++i) reads.push_back(byteItem(areas[i % 4], 1, i * 2, 2));
  auto multi = client->AGReadMulti(reads, static_cast<int>(reads.size()));
  ASSERT_FALSE(multi.Err) << multi.Err.Message();
  // The Err of the call and the Error of an item are separate results, so both are checked: an
  // exchange can succeed while a single item is refused.
  for (const auto& it : reads) EXPECT_EQ(it.Error, "");

  std::vector<s7::S7DataItem> odd;  // odd lengths: fill bytes between items
  // Items of three bytes at 100, 104, up to 116. Each one but the last is followed by a fill byte,
  // so the reply takes 14 + 5 * (4 + 3) + 4 = 53 bytes.
  for (int i = 0; i < 5; ++i) odd.push_back(byteItem(s7::S7AreaDB, 1, 100 + i * 4, 3));
  auto oddRead = client->AGReadMulti(odd, static_cast<int>(odd.size()));
  ASSERT_FALSE(oddRead.Err) << oddRead.Err.Message();

  // One job mixes a bit, an odd and an even length. The bit address 1 * 8 + 2 = 10 means byte 1,
  // bit 2. The three bytes for DB 1 stand in the middle because a fill byte is needed only when
  // another item follows.
  std::vector<s7::S7DataItem> writes = {
      s7::S7DataItem{
          .Area = s7::S7AreaPA, .WordLen = s7::S7WLBit, .Start = 1 * 8 + 2, .Amount = 1, .Data = {1}, .Error = {}},
      s7::S7DataItem{.Area = s7::S7AreaDB,
                     .WordLen = s7::S7WLByte,
                     .DBNumber = 1,
                     .Start = 300 * 8,
                     .Amount = 3,
                     .Data = {7, 8, 9},
                     .Error = {}},
      s7::S7DataItem{
          .Area = s7::S7AreaMK, .WordLen = s7::S7WLByte, .Start = 8 * 8, .Amount = 2, .Data = {5, 6}, .Error = {}},
  };
  ASSERT_FALSE(client->AGWriteMulti(writes, static_cast<int>(writes.size())));
  for (const auto& it : writes) EXPECT_EQ(it.Error, "");
  // These values are read from the simulator's memory and not through the client, so an addressing
  // mistake that the client makes alike in writing and reading would still show.
  EXPECT_TRUE(sim.ReadBit(0x82, 0, 1, 2).value());
  EXPECT_EQ(sim.ReadBytes(0x84, 1, 300, 3).value(), (Bytes{7, 8, 9}));
  EXPECT_FALSE(handler->Close());
}

// Gives each test its own capture directory and the helpers around a capture. The order in a test
// is startCapture, the IsSkipped check, the traffic, Stop, then dissect, since the file has to be
// complete before it is read.
class Wire : public ::testing::Test {
 protected:
  // A skip or a fatal failure here keeps the test body from running, so the tests can count on
  // tshark and on dir_.
  void SetUp() override {
    if (!TsharkAvailable()) GTEST_SKIP() << "tshark is not installed";
    // mkdtemp replaces the six X characters in place, which is why the template is a mutable local
    // string. dir_ takes the name only after the directory exists.
    std::string tmpl = (fs::temp_directory_path() / "plcsim-wire-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Runs after a skipped SetUp too; dir_ is then still empty and nothing is removed. Setting
  // PLCSIM_KEEP_CAPTURE to whatever value leaves the capture on disk for a look at a failure.
  void TearDown() override {
    if (!dir_.empty() && !std::getenv("PLCSIM_KEEP_CAPTURE")) fs::remove_all(dir_);
  }
  // Capturing needs privileges the environment may not grant: that skips.
  void startCapture(Capture& capture) {
    auto err = capture.Start();
    // The search text lacks its first letter so that "Permission" and "permission" both match.
    // GTEST_SKIP returns from this helper only, so every caller has to test IsSkipped() and return
    // by itself.
    if (err && err.Message().find("ermission") != std::string::npos) GTEST_SKIP() << err.Message();
    ASSERT_FALSE(err) << err.Message();
  }
  // Fails the test on frames the dissector finds malformed or in error; the
  // rows "rosctr<TAB>function<TAB>error class" of the S7 frames.
  std::multiset<std::string> dissect(const Capture& capture) {
    // The filter selects only bad frames, so the expected output is empty. Otherwise the failure
    // shows the frame numbers with the dissector's messages.
    auto bad = capture.Dissect({"-Y", "_ws.malformed || _ws.expert.severity == error", "-T", "fields", "-e",
                                "frame.number", "-e", "_ws.expert.message"});
    EXPECT_TRUE(bad) << bad.error().Message();
    if (bad) {
      EXPECT_EQ(*bad, "") << "frames with errors";
    }
    // tshark separates the fields with tabs and leaves a column empty when a frame lacks the
    // field. A job has no error class, so its row ends in a tab, as in "1\t0xf0\t".
    auto s7 = capture.Dissect({"-Y", "s7comm", "-T", "fields", "-e", "s7comm.header.rosctr", "-e", "s7comm.param.func",
                               "-e", "s7comm.header.errcls"});
    EXPECT_TRUE(s7) << s7.error().Message();
    // A multiset keeps equal rows, so the tests can count frames of one kind. After a failed
    // dissection the stream is empty and no rows come back.
    std::multiset<std::string> rows;
    std::istringstream lines(s7 ? *s7 : std::string());
    for (std::string line; std::getline(lines, line);) rows.insert(line);
    return rows;
  }
  // Empty until SetUp has created the directory; TearDown relies on that.
  fs::path dir_;
};

TEST_F(Wire, DissectorFindsEveryFrameWellFormed) {
  PlcSimulator sim;
  // The simulator starts before the capture is built because the capture filters on the port that
  // the simulator listens on.
  ASSERT_FALSE(sim.Start());
  Capture capture(dir_ / "s7.pcapng", sim.port());
  ASSERT_NO_FATAL_FAILURE(startCapture(capture));
  if (IsSkipped()) return;
  converse(sim);
  ASSERT_FALSE(capture.Stop());
  Stats stats = sim.GetStats();
  auto seen = dissect(capture);

  // The simulator's own counters are the reference. A frame that the dissector misses or reads as
  // another function makes the sums differ.
  uint64_t jobs = stats.setup + stats.read + stats.write;
  EXPECT_EQ(seen.count("1\t0xf0\t") + seen.count("1\t0x04\t") + seen.count("1\t0x05\t"), jobs);
  // In the rows, 1 is a job and 3 its acknowledgement; 0xf0 is setup, 0x04 read and 0x05 write.
  // Acknowledgements carry the error class 0x00.
  struct Want {
    const char* line;
    uint64_t count;
  } wants[] = {
      {"1\t0xf0\t", stats.setup},    {"3\t0xf0\t0x00", stats.setup}, {"1\t0x04\t", stats.read},
      {"3\t0x04\t0x00", stats.read}, {"1\t0x05\t", stats.write},     {"3\t0x05\t0x00", stats.write},
  };
  for (const auto& w : wants) {
    // Without this check a kind of job that was never sent would pass as 0 == 0.
    EXPECT_GT(w.count, 0u) << w.line;
    EXPECT_EQ(seen.count(w.line), w.count) << w.line;
  }
}

// The refusals a PLC sends (item return codes, header errors) are valid S7 too.
TEST_F(Wire, RefusalsAreWellFormed) {
  PlcSimulator sim;
  ASSERT_FALSE(sim.Start());
  Capture capture(dir_ / "refusals.pcapng", sim.port());
  ASSERT_NO_FATAL_FAILURE(startCapture(capture));
  if (IsSkipped()) return;
  {
    // The inner block destroys the peer before the capture is stopped.
    RawPeer peer(sim.port());
    ASSERT_EQ(peer.Open(240), 240);
    Bytes unknownFunction = Job(9, Bytes{0x99, 0x00});  // no function the dissector parses
    // The first job asks for four items at once: DB 7, DB 1 from byte 20479, two bits of area 0x83
    // and the start of DB 1. The second wants 300 bytes, and 14 + 4 + 300 = 318 exceeds the PDU of
    // 240.
    Bytes requests[] = {
        Data(ReadPdu({Item{0x02, 2, 7, 0x84, 0}, Item{0x02, 3, 1, 0x84, 20479 * 8}, Item{0x01, 2, 0, 0x83, 0},
                      Item{0x02, 3, 1, 0x84, 0}})),
        Data(ReadPdu({Item{0x02, 300, 1, 0x84, 0}})),  // reply beyond the PDU
        Data(WritePdu(
            {BytesWrite(0x84, 9, 0, {1}), {{0x02, 2, 1, 0x84, 0}, 0x04, 8, {1}}, BytesWrite(0x83, 0, 0, {1, 2, 3})})),
        Data(unknownFunction),
    };
    for (const auto& r : requests) ASSERT_TRUE(peer.Exchange(r));
  }
  ASSERT_FALSE(capture.Stop());
  auto seen = dissect(capture);
  // Refused items are reported in the return codes of the data part, so the header still has error
  // class 0x00 and the whole job gives one row.
  EXPECT_EQ(seen.count("3\t0x04\t0x00"), 1u) << "item refusals";
  EXPECT_EQ(seen.count("3\t0x04\t0x85"), 1u) << "PDU size";
  EXPECT_EQ(seen.count("3\t0x05\t0x00"), 1u);
  EXPECT_EQ(seen.count("3\t0x99\t0x81"), 1u) << "function not available";
}

// Faults that keep the frame valid (another PDU reference, a late reply) still
// give frames the dissector takes whole.
TEST_F(Wire, RepliesForAnotherReferenceAndLateRepliesAreWellFormed) {
  PlcSimulator sim;
  ASSERT_FALSE(sim.Start());
  Capture capture(dir_ / "faults.pcapng", sim.port());
  ASSERT_NO_FATAL_FAILURE(startCapture(capture));
  if (IsSkipped()) return;
  {
    RawPeer peer(sim.port());
    ASSERT_EQ(peer.Open(240), 240);
    // The fault is set after Open, so its single use falls on the read below and not on the setup
    // exchange.
    sim.SetFault(Fault{.kind = FaultKind::WrongPduRef, .times = 1, .pduRefDelta = 0x100});
    ASSERT_TRUE(peer.Exchange(Data(ReadPdu({Item{0x02, 2, 1, 0x84, 0}}, 0x0700))));
    // The late reply keeps its own reference, which is why 0x0701 is expected unchanged at the
    // end.
    sim.SetFault(Fault{.kind = FaultKind::Latency, .times = 1, .delay = std::chrono::milliseconds(50)});
    ASSERT_TRUE(peer.Exchange(Data(ReadPdu({Item{0x02, 2, 1, 0x84, 0}}, 0x0701))));
  }
  ASSERT_FALSE(capture.Stop());
  auto seen = dissect(capture);
  EXPECT_EQ(seen.count("3\t0x04\t0x00"), 2u);
  auto refs = capture.Dissect({"-Y", "s7comm.header.rosctr == 3", "-T", "fields", "-e", "s7comm.header.pduref"});
  ASSERT_TRUE(refs) << refs.error().Message();
  EXPECT_NE(refs->find("2048"), std::string::npos) << *refs;  // 0x0700 + 0x100
  EXPECT_NE(refs->find("1793"), std::string::npos) << *refs;  // 0x0701
}

// Run control, clock, system status lists, block functions and password, in
// both directions, refusals included; lists long enough to need fragments.
TEST_F(Wire, ControlAndUserDataAreWellFormed) {
  auto mem = ParseMemory("plc: {password: secret}");
  ASSERT_TRUE(mem) << mem.error().Message();
  Options options;
  options.memory = std::move(*mem);
  PlcSimulator sim(std::move(options));
  ASSERT_FALSE(sim.Start());
  Capture capture(dir_ / "control.pcapng", sim.port());
  ASSERT_NO_FATAL_FAILURE(startCapture(capture));
  if (IsSkipped()) return;
  // Start and stop travel as jobs and are left out of this count. The additions below come to 3 +
  // 2 + 6 + 7 + 3 + 2 = 23.
  int userdata = 0;  // userdata requests sent, fragment follow-ups included
  {
    std::shared_ptr<s7::TCPClientHandler> handler = s7::NewTCPClientHandler("127.0.0.1", sim.port(), 0x0100, 0x0101);
    ASSERT_FALSE(handler->Connect());
    auto cl = s7::NewAdminClient(handler);
    // The order of these calls matters: the stop is refused until the password is set, and each
    // "already" answer needs the state change before it.
    EXPECT_EQ(cl->PLCStop().Message(), "CPU : Cannot stop PLC");  // protected
    EXPECT_EQ(cl->SetSessionPassword("wrong").Message(), "CPU : Invalid password");
    EXPECT_FALSE(cl->SetSessionPassword("secret"));
    EXPECT_FALSE(cl->PLCStop());
    EXPECT_EQ(cl->PLCStop().Message(), "CPU : PLC already STOP");
    EXPECT_EQ(cl->PLCGetStatus().value(), s7::S7CpuStatusStop);
    EXPECT_FALSE(cl->PLCHotStart());
    EXPECT_EQ(cl->PLCColdStart().Message(), "CPU : PLC already RUN");
    // Two password attempts and one status query.
    userdata += 3;
    auto t = cl->ReadClock();
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_FALSE(cl->SetClock(*t));
    userdata += 2;
    EXPECT_TRUE(cl->GetCPUInfo());  // two fragments at PDU 240
    EXPECT_TRUE(cl->GetCPInfo());
    EXPECT_TRUE(cl->GetOrderCode());
    EXPECT_TRUE(cl->GetProtection());
    EXPECT_FALSE(cl->ReadSZL(0x0F00, 0));  // unknown list
    // Two for the CPU information with its follow-up, and one for each of the four other calls,
    // the unknown list included.
    userdata += 6;
    auto blocks = cl->PGListBlocks();  // types without blocks answer "no object"
    EXPECT_TRUE(blocks) << blocks.error().Message();
    userdata += 7;
    EXPECT_TRUE(cl->GetAgBlockInfo(s7::Block_OB, 1));
    EXPECT_TRUE(cl->GetAgBlockInfo(s7::Block_DB, 1));
    EXPECT_FALSE(cl->GetAgBlockInfo(s7::Block_FB, 9));
    userdata += 3;
    EXPECT_FALSE(cl->ClearSessionPassword());
    EXPECT_EQ(cl->ClearSessionPassword().Message(), "CPU : No password to set or clear");
    userdata += 2;
    EXPECT_FALSE(handler->Close());
  }
  ASSERT_FALSE(capture.Stop());
  auto seen = dissect(capture);
  // Start and stop are jobs with their acknowledgements.
  EXPECT_EQ(seen.count("1\t0x28\t") + seen.count("1\t0x29\t"), 5u);
  // Only the second stop and the hot start changed the state. The first stop, the third stop and
  // the cold start make up the refusals counted next.
  EXPECT_EQ(seen.count("3\t0x29\t0x00") + seen.count("3\t0x28\t0x00"), 2u) << "stop and start done";
  EXPECT_EQ(seen.count("3\t0x29\t0xd2"), 1u) << "stop refused by the protection";
  EXPECT_EQ(seen.count("3\t0x29\t0x84") + seen.count("3\t0x28\t0x84"), 2u) << "already in the state";
  // Userdata frames have neither a function nor an error class in these columns, hence the two
  // bare tabs. 23 requests with their responses give 46 rows.
  EXPECT_EQ(seen.count("7\t\t"), 2u * userdata) << "userdata requests and responses";
  // The fragments of the long list are put back together by the dissector.
  auto info = capture.Dissect({"-Y", "s7comm", "-T", "fields", "-e", "_ws.col.Info"});
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_NE(info->find("(S7COMM reassembled id=1) ID=0x001c"), std::string::npos) << *info;
}

}  // namespace
}  // namespace plcsim::test
