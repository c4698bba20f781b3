// The client against the in-process PLC simulator: real frames over loopback,
// the simulator's memory as the reference, and its faults as a misbehaving PLC.
#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "s7/client.h"
#include "s7/errors.h"
#include "s7/net_errors.h"
#include "s7/tcp_client_handler.h"
#include "simulator.h"

namespace {

using namespace std::chrono_literals;
using s7::Bytes;

// Each test gets its own simulator and a connected client, so memory, faults and counters do not
// carry over. `handler` is shared with the client, which lets a test change the time-out or
// reconnect underneath `cl`.
struct SimFixture : ::testing::Test {
  plcsim::PlcSimulator sim;
  std::shared_ptr<s7::TCPClientHandler> handler;
  std::unique_ptr<s7::Client> cl;

  void SetUp() override {
    ASSERT_FALSE(sim.Start());
    handler = s7::NewTCPClientHandler(sim.host(), sim.port(), 0x0100, 0x0101);
    ASSERT_FALSE(handler->Connect());
    cl = s7::NewClient(handler);
  }
  void TearDown() override {
    // This also runs when `SetUp` stopped at a failed assertion, and `handler` is still null if
    // the simulator did not start. The client leaves before the simulator is stopped.
    if (handler) handler->Close();
    sim.Stop();
  }
  // Runs a write with its request dump on stdout swallowed.
  core::Error writeMulti(std::vector<s7::S7DataItem>& items) {
    ::testing::internal::CaptureStdout();
    core::Error err = cl->AGWriteMulti(items, static_cast<int>(items.size()));
    ::testing::internal::GetCapturedStdout();
    return err;
  }
};

TEST_F(SimFixture, NegotiatesAndRoundTripsADataBlockInChunks) {
  EXPECT_EQ(handler->PDULength.load(), 240);
  Bytes data(500);
  // The bytes count up from 7 and wrap after 255, so a chunk written at a wrong offset shows up
  // unless it is off by a multiple of 256.
  std::iota(data.begin(), data.end(), 7);
  sim.ResetStats();
  ASSERT_FALSE(cl->AGWriteDB(1, 100, 500, data));
  // The simulator's memory is read directly: a write and a read that shared the same wrong offset
  // would still agree with each other.
  auto inSim = sim.ReadBytes(plcsim::area::kDB, 1, 100, 500);
  ASSERT_TRUE(inSim);
  EXPECT_EQ(*inSim, data);

  Bytes back(500);
  ASSERT_FALSE(cl->AGReadDB(1, 100, 500, back));
  EXPECT_EQ(back, data);
  auto stats = sim.GetStats();
  // Two frames of 240 bytes hold 480 before any header, so 500 bytes need at least three each way.
  // Exactly three means that no chunk was split further or sent twice.
  EXPECT_EQ(stats.write, 3u);
  EXPECT_EQ(stats.read, 3u);
}

TEST_F(SimFixture, MultiItemReadAndWrite) {
  ASSERT_FALSE(sim.WriteBytes(plcsim::area::kFlags, 0, 10, Bytes{0x11, 0x22}));
  ASSERT_FALSE(sim.WriteBytes(plcsim::area::kDB, 1, 40, Bytes{0x33, 0x44}));
  std::vector<s7::S7DataItem> items(2);
  items[0] = {s7::S7AreaMK, s7::S7WLByte, 0, 10 * 8, 2, Bytes(2), "stale"};
  items[1] = {s7::S7AreaDB, s7::S7WLByte, 1, 40 * 8, 2, Bytes(2), "stale"};
  auto res = cl->AGReadMulti(items, 2);
  ASSERT_FALSE(res.Err) << res.Err.Message();
  EXPECT_EQ(items[0].Data, (Bytes{0x11, 0x22}));
  EXPECT_EQ(items[1].Data, (Bytes{0x33, 0x44}));
  EXPECT_EQ(items[0].Error, "");

  std::vector<s7::S7DataItem> writes(2);
  // Start is a bit address for bit items too: 50 * 8 + 3 = 403, which the simulator is asked for
  // below as byte 50, bit 3.
  writes[0] = {s7::S7AreaDB, s7::S7WLBit, 1, 50 * 8 + 3, 1, Bytes{1}, ""};
  writes[1] = {s7::S7AreaDB, s7::S7WLByte, 1, 60 * 8, 2, Bytes{0xBE, 0xEF}, ""};
  ASSERT_FALSE(writeMulti(writes));
  EXPECT_EQ(writes[0].Error, "");
  EXPECT_EQ(writes[1].Error, "");
  auto bit = sim.ReadBit(plcsim::area::kDB, 1, 50, 3);
  ASSERT_TRUE(bit);
  EXPECT_TRUE(*bit);
  EXPECT_EQ(*sim.ReadBytes(plcsim::area::kDB, 1, 60, 2), (Bytes{0xBE, 0xEF}));
}

// Items of different sizes in one request: the plain multi-read measures
// every reply item against the last item's amount and fails; the sized one
// measures each against its own, and a refused item costs only itself.
TEST_F(SimFixture, MixedSizesNeedTheSizedMultiRead) {
  ASSERT_FALSE(sim.WriteBytes(plcsim::area::kDB, 1, 0, Bytes{0x12, 0x34, 0x3F, 0xC0, 0x00, 0x00, 0x05}));
  ASSERT_FALSE(sim.WriteBytes(plcsim::area::kAI, 0, 2, Bytes{0x7D, 0x00}));
  auto mixed = [] {
    std::vector<s7::S7DataItem> items(5);
    items[0] = {s7::S7AreaDB, s7::S7WLBit, 1, 6 * 8 + 2, 1, Bytes(1), ""};   // V6.2
    items[1] = {s7::S7AreaDB, s7::S7WLByte, 1, 0, 2, Bytes(2), ""};          // VW0
    items[2] = {s7::S7AreaDB, s7::S7WLByte, 1, 60000 * 8, 2, Bytes(2), ""};  // past the memory
    items[3] = {s7::S7AreaAI200, s7::S7WLWord, 0, 2 * 8, 1, Bytes(2), ""};   // AIW2
    items[4] = {s7::S7AreaDB, s7::S7WLByte, 1, 2 * 8, 4, Bytes(4), ""};      // VD2
    return items;
  };
  auto plain = mixed();
  auto res = cl->AGReadMulti(plain, 5);
  EXPECT_TRUE(core::Is(res.Err, s7::ErrAmountMismatch())) << res.Err.Message();

  auto sized = mixed();
  res = cl->AGReadMultiSized(sized, 5);
  ASSERT_FALSE(res.Err) << res.Err.Message();
  EXPECT_EQ(sized[0].Data, Bytes{1});
  EXPECT_EQ(sized[1].Data, (Bytes{0x12, 0x34}));
  EXPECT_EQ(sized[2].Error, "CPU : Address out of range");
  EXPECT_EQ(sized[3].Data, (Bytes{0x7D, 0x00}));
  EXPECT_EQ(sized[4].Data, (Bytes{0x3F, 0xC0, 0x00, 0x00}));
  for (size_t i : {0, 1, 3, 4}) EXPECT_EQ(sized[i].Error, "") << i;
}

// A data block the PLC lacks is a failure, never a reading of the untouched buffer.
TEST_F(SimFixture, MissingDataBlockIsAnError) {
  Bytes buf(2, 0x5A);
  // The single read returns the refusal as its own error. The multi-item read below succeeds as a
  // call and puts the same text into the item, so its callers must look at each `Error`.
  EXPECT_EQ(cl->AGReadDB(7, 0, 2, buf).Message(), "CPU : Item not available");
  std::vector<s7::S7DataItem> items(2);
  items[0] = {s7::S7AreaDB, s7::S7WLByte, 7, 0, 2, Bytes(2), ""};
  items[1] = {s7::S7AreaDB, s7::S7WLByte, 1, 0, 2, Bytes(2), ""};
  auto res = cl->AGReadMulti(items, 2);
  ASSERT_FALSE(res.Err) << res.Err.Message();
  EXPECT_EQ(items[0].Error, "CPU : Item not available");
  EXPECT_EQ(items[1].Error, "");

  items.resize(1);
  items[0].Data = Bytes{1, 2};
  ASSERT_FALSE(writeMulti(items));
  EXPECT_EQ(items[0].Error, "CPU : Item not available");
}

TEST_F(SimFixture, FaultsOfTheSimulatedPLC) {
  struct Case {
    const char* name;
    plcsim::Fault fault;
    std::function<bool(const s7::ReadMultiResult&)> check;
  };
  // Each fault hits one read. Three frames without data ahead of the reply have to be skipped by
  // the client, while the other faults must surface as the call's error and not as an empty
  // success.
  const std::vector<Case> cases = {
      {"keep-alive frames ahead of the reply",
       {.kind = plcsim::FaultKind::CotpFrames, .on = plcsim::FaultTarget::Read, .times = 1, .cotpFrames = 3},
       [](const s7::ReadMultiResult& r) { return !r.Err; }},
      {"header error",
       {.kind = plcsim::FaultKind::HeaderError, .on = plcsim::FaultTarget::Read, .times = 1, .errorWord = 0x8500},
       [](const s7::ReadMultiResult& r) { return r.Err.Message() == "CPU : total data exceeds the PDU size"; }},
      {"wrong item count",
       {.kind = plcsim::FaultKind::WrongItemCount, .on = plcsim::FaultTarget::Read, .times = 1},
       [](const s7::ReadMultiResult& r) { return r.Err.Message() == "CLI : invalid CPU answer"; }},
      {"truncated reply",
       {.kind = plcsim::FaultKind::Truncate, .on = plcsim::FaultTarget::Read, .times = 1, .keepBytes = 20},
       [](const s7::ReadMultiResult& r) {
         // A frame cut to 20 bytes can be rejected with either of two texts, and both count as a
         // refusal.
         return r.Err.Message() == "s7: invalid pdu" || r.Err.Message() == "ISO : Invalid PDU received";
       }},
  };
  for (const auto& c : cases) {
    sim.SetFault(c.fault);
    std::vector<s7::S7DataItem> items(1);
    items[0] = {s7::S7AreaDB, s7::S7WLByte, 1, 0, 4, Bytes(4), ""};
    auto res = cl->AGReadMulti(items, 1);
    EXPECT_TRUE(c.check(res)) << c.name << ": " << res.Err.Message();
    sim.ClearFault();
    // Connection state after each fault: a fresh connect keeps the next case independent.
    handler->Close();
    ASSERT_FALSE(handler->Connect()) << c.name;
  }
}

TEST_F(SimFixture, SilentAndDroppingPLC) {
  // The time-out is changed after connecting, so it has to be picked up by the next request on the
  // open connection.
  handler->Timeout = 150ms;
  sim.SetFault({.kind = plcsim::FaultKind::NoAnswer, .on = plcsim::FaultTarget::Read});
  Bytes buf(4);
  core::Error err = cl->AGReadDB(1, 0, 4, buf);
  EXPECT_TRUE(core::Is(err, s7::ErrDeadlineExceeded())) << err.Message();
  EXPECT_NE(err.Message().find("i/o timeout"), std::string::npos);

  handler->Close();
  sim.SetFault({.kind = plcsim::FaultKind::Drop, .on = plcsim::FaultTarget::Read});
  ASSERT_FALSE(handler->Connect());
  err = cl->AGReadDB(1, 0, 4, buf);
  // How the loss appears depends on how the socket was closed: an orderly close reads as end of
  // stream, while a close with unread data can send a reset.
  EXPECT_TRUE(core::Is(err, core::Eof()) || err.Message().find("connection reset by peer") != std::string::npos)
      << err.Message();

  // A PLC that ignores the connection request: an invalid PDU, not a time-out.
  handler->Close();
  sim.SetFault({.kind = plcsim::FaultKind::NoAnswer, .on = plcsim::FaultTarget::Connect});
  ::testing::internal::CaptureStdout();
  err = handler->Connect();
  // A connection confirm has 22 bytes. Getting none counts as a wrong size, which is why a silent
  // peer leads to this line and the error below.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "isoConnect error, size != 22\n");
  EXPECT_EQ(err.Message(), "ISO : Invalid PDU received");
}

}  // namespace

namespace {

// The CPU has few connection resources; a client beyond them cannot connect,
// and one that leaves frees its resource for the next.
TEST(PlcSimConnections, ClientsBeyondTheLimitAreDroppedUntilOneLeaves) {
  plcsim::Options options;
  options.maxConnections = 2;
  plcsim::PlcSimulator sim(std::move(options));
  ASSERT_FALSE(sim.Start());
  auto connect = [&] {
    auto h = s7::NewTCPClientHandler(sim.host(), sim.port(), 0x0100, 0x0101);
    h->Timeout = std::chrono::seconds(2);
    ::testing::internal::CaptureStdout();  // the transport prints a failed connection request
    core::Error err = h->Connect();
    ::testing::internal::GetCapturedStdout();
    // The handler is returned with the error so that the caller keeps it: the first two
    // connections must stay open to use up both places.
    return std::make_pair(std::move(h), err);
  };
  auto [first, err1] = connect();
  ASSERT_FALSE(err1) << err1.Message();
  auto [second, err2] = connect();
  ASSERT_FALSE(err2) << err2.Message();
  auto [third, err3] = connect();
  EXPECT_TRUE(err3);
  // Counted before the retries below, since each attempt made too early may be refused and raise
  // the number.
  EXPECT_EQ(sim.GetStats().refusedConnections, 1u);

  first->Close();
  // The simulator may notice the close a little later, so connecting is tried up to 100 times with
  // 20 ms between, at least 2 s in all. Starting with an error makes the loop run at least once
  // and fails the test if no attempt succeeds.
  core::Error again = core::New("not tried");
  for (int i = 0; i < 100 && again; ++i) {
    std::this_thread::sleep_for(20ms);
    auto [h, err] = connect();
    again = err;
    if (!err) h->Close();
  }
  EXPECT_FALSE(again) << again.Message();
  second->Close();
  sim.Stop();
}

}  // namespace
