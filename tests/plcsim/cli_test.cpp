// The s7-plcsim executable: options, the listening line, the memory file and
// a clean stop on SIGTERM and SIGINT.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "child_process.h"
#include "raw_peer.h"

namespace plcsim::test {
namespace {

namespace fs = std::filesystem;

// Runs the built simulator as a real child process and checks it from outside, through its printed
// lines, its exit status and its replies to raw S7 requests. Each test writes its input files into
// a temporary directory that the fixture creates and removes. The usual order is to start the
// child, wait for its listening line, take the port from that line and only then connect. After a
// signal the tests wait for the printed event before they send the next request, because signal
// handling runs alongside the test.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "plcsim-cli-XXXXXX").string();
    // mkdtemp replaces the six X characters inside `tmpl` itself, so `dir_` must be taken from the
    // string after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writing to an existing name truncates that file, which the fault test uses to swap its
  // content. The stream is a temporary, so the text is flushed and the file closed before the path
  // is returned.
  std::string file(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }
  // Port from the listening line, 0 when there is none.
  static uint16_t portOf(const std::string& out) {
    const std::string marker = " port ";
    auto at = out.find(marker);
    // atoi stops at the first character that is not a digit, so " port 4002 (hung)" also gives
    // 4002. With several listening lines the first one counts.
    return at == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(out.c_str() + at + marker.size()));
  }
  fs::path dir_;
};

TEST_F(Cli, ServesTheMemoryFileAndStopsOnSignals) {
  std::string mem = file("plc.yaml", "v: {2: [0xAB, 0xCD]}\nplc: {readCounters: [8]}\n");
  for (int sig : {SIGTERM, SIGINT}) {
    ChildProcess sim;
    // Port 0 lets the system choose a free port, so the listening line is the only place to learn
    // it.
    ASSERT_TRUE(sim.Start({PLCSIM_BINARY, "--port", "0", "--pdu", "480", "--memory", mem}));
    // Waiting for the newline ensures the whole line has arrived and the port number is not cut
    // short.
    ASSERT_TRUE(sim.WaitForText(true, "\n")) << sim.Err();
    EXPECT_NE(sim.Out().find("listening on 127.0.0.1 port "), std::string::npos) << sim.Out();
    uint16_t port = portOf(sim.Out());
    ASSERT_NE(port, 0);

    RawPeer peer(port);
    // The client asks for 960 and the simulator was started with 480, so the smaller value is
    // agreed.
    ASSERT_EQ(peer.Open(960), 480);
    // Addresses are in bits: 2 * 8 is byte V2, where the memory file put 0xAB and 0xCD, and 8 * 8
    // is the read counter at V8.
    auto reply = peer.Exchange(Data(ReadPdu({Item{0x02, 2, 1, 0x84, 2 * 8}, Item{0x06, 1, 1, 0x84, 8 * 8}})));
    ASSERT_TRUE(reply);
    auto items = ParseReadReply(*reply);
    ASSERT_TRUE(items);
    EXPECT_EQ((*items)[0].data, (Bytes{0xAB, 0xCD}));
    EXPECT_EQ((*items)[1].data, (Bytes{0, 0, 0, 0}));
    // The connection's next job waits for the last reply to be done with,
    // so the counter's read is settled once this one is answered.
    ASSERT_TRUE(peer.Exchange(Data(ReadPdu({Item{0x02, 2, 1, 0x84, 2 * 8}}))));

    // SIGUSR1 reports the statistics and the simulator keeps serving.
    sim.Signal(SIGUSR1);
    ASSERT_TRUE(sim.WaitForText(true, "\"event\":\"stats\"")) << sim.Out();
    // Two read requests were answered, the first with two items and the second with one, hence
    // "read":2 and [2,1]. The counter at V8 was read once and returned 0, so its next value is 1.
    EXPECT_NE(sim.Out().find(R"("connects":1,"setup":1,"read":2,"write":0,"other":0,"open":1,"readItems":[2,1],)"
                             R"("writeItems":[],"readCounters":[{"at":8,"next":1,"sending":[],"spoilt":[]}]})"),
              std::string::npos)
        << sim.Out();
    EXPECT_TRUE(peer.Exchange(Data(ReadPdu({Item{0x02, 2, 1, 0x84, 2 * 8}}))));
    // Stop gives nullopt for a child killed by the signal, so comparing with 0 demands that the
    // simulator caught it and exited normally.
    EXPECT_EQ(sim.Stop(sig), 0) << "signal " << sig;
  }
}

// Three consecutive loopback ports that were free a moment ago, or 0.
uint16_t freeRange() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Binding to port 0 makes the kernel pick a port, which getsockname reads back. The probe is
    // closed again so that the loop below can bind the same port.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(probe);
    uint16_t first = ntohs(a.sin_port);
    if (first > 65533) continue;
    bool free = true;
    for (uint16_t p = first; p < first + 3 && free; ++p) {
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      a.sin_port = htons(p);
      // A bind without listen is enough to see whether the port is taken.
      free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(s);
    }
    if (free) return first;
  }
  return 0;
}

TEST_F(Cli, ServesEveryPortOfARangeAndHangsTheFirst) {
  uint16_t first = freeRange();
  ASSERT_NE(first, 0);
  // Both ends belong to the range: with 4000 as the first port, "4000-4002" names three.
  std::string range = std::to_string(first) + "-" + std::to_string(first + 2);
  ChildProcess sim;
  ASSERT_TRUE(sim.Start({PLCSIM_BINARY, "--ports", range, "--hung-ports", "1", "--max-connections", "1"}));
  // The newline directly after the number also shows that the last port is not marked as hung.
  const std::string last = "port " + std::to_string(first + 2) + "\n";
  ASSERT_TRUE(sim.WaitForText(true, last)) << sim.Out() << sim.Err();
  EXPECT_NE(sim.Out().find("listening on 127.0.0.1 port " + std::to_string(first) + " (hung)\n"), std::string::npos)
      << sim.Out();

  RawPeer hung(first);
  ASSERT_TRUE(hung.Send(ConnectRequest()));
  EXPECT_FALSE(hung.Readable(300)) << "the hung PLC answered";
  for (uint16_t p : {uint16_t(first + 1), uint16_t(first + 2)}) {
    RawPeer peer(p);
    EXPECT_EQ(peer.Open(), 240) << "port " << p;
    // `peer` is still open here and holds the single connection that --max-connections 1 allows on
    // this port.
    RawPeer beyond(p);
    EXPECT_TRUE(beyond.ClosedByPeer()) << "the connection limit is per port, port " << p;
  }

  // Statistics are summed over the endpoints.
  sim.Signal(SIGUSR1);
  ASSERT_TRUE(sim.WaitForText(true, "\"event\":\"stats\"")) << sim.Out();
  // The two setups are the peers that negotiated a PDU length, one on each serving port.
  EXPECT_NE(sim.Out().find(R"("connects":3,"setup":2,)"), std::string::npos) << sim.Out();
  EXPECT_EQ(sim.Stop(SIGTERM), 0);
}

TEST_F(Cli, Sigusr2PutsTheFaultFileInForceAndAnEmptyFileClearsIt) {
  std::string fault = file("fault.yaml", "{kind: wrongPduRef, on: read, pduRefDelta: 2}\n");
  ChildProcess sim;
  ASSERT_TRUE(sim.Start({PLCSIM_BINARY, "--port", "0", "--fault-file", fault}));
  ASSERT_TRUE(sim.WaitForText(true, "\n")) << sim.Err();
  RawPeer peer(portOf(sim.Out()));
  ASSERT_EQ(peer.Open(), 240);
  const Bytes request = Data(ReadPdu({Item{0x02, 2, 1, 0x84, 0}}, 0x0A00));
  // Offset 11 is the PDU reference: 4 bytes of TPKT, 3 of COTP, then 4 into the S7 header.
  EXPECT_EQ(U16At(peer.Exchange(request).value(), 11), 0x0A00) << "no fault before the signal";

  sim.Signal(SIGUSR2);
  ASSERT_TRUE(sim.WaitForText(true, R"({"event":"fault","kind":"wrongPduRef","times":-1})")) << sim.Out();
  // The reference sent was 0x0A00 and pduRefDelta adds 2.
  EXPECT_EQ(U16At(peer.Exchange(request).value(), 11), 0x0A02);
  EXPECT_EQ(U16At(peer.Exchange(request).value(), 11), 0x0A02) << "in force until replaced";

  file("fault.yaml", "{kind: lateness}\n");
  sim.Signal(SIGUSR2);
  ASSERT_TRUE(sim.WaitForText(true, R"({"event":"fault","error":"fault: kind: unknown value \"lateness\""})"))
      << sim.Out();
  EXPECT_EQ(U16At(peer.Exchange(request).value(), 11), 0x0A02) << "a bad file leaves the fault as it was";

  file("fault.yaml", "");
  sim.Signal(SIGUSR2);
  // WaitForText searches everything printed since the start, so each wait in this test needs a
  // text that has not appeared before; a repeated one would match the old line at once.
  ASSERT_TRUE(sim.WaitForText(true, R"({"event":"fault","kind":"none","times":-1})")) << sim.Out();
  EXPECT_EQ(U16At(peer.Exchange(request).value(), 11), 0x0A00);
  EXPECT_EQ(sim.Stop(SIGTERM), 0);
}

TEST_F(Cli, ReplyDelayComesFromTheFileOrTheOption) {
  // Lower bounds only: each case's replies take at least its delay.
  constexpr auto kDelay = std::chrono::milliseconds(60);
  std::string slow = file("slow.yaml", "plc: {replyDelay: 60ms}\n");
  std::string quick = file("quick.yaml", "plc: {replyDelay: 0}\n");
  // The second case sets 0 in the file and 60 ms on the command line, so it passes only if the
  // option overrides the file.
  const std::vector<std::string> cases[] = {
      {"--memory", slow},
      {"--memory", quick, "--reply-delay", "60ms"},
  };
  for (const auto& extra : cases) {
    std::vector<std::string> args = {PLCSIM_BINARY, "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    ChildProcess sim;
    ASSERT_TRUE(sim.Start(args));
    ASSERT_TRUE(sim.WaitForText(true, "\n")) << sim.Err();
    RawPeer peer(portOf(sim.Out()));
    ASSERT_EQ(peer.Open(), 240) << extra.back();
    // The clock starts before the request is sent, so the measured time covers the whole delay.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer.Exchange(Data(ReadPdu({Item{0x02, 2, 1, 0x84, 0}})))) << extra.back();
    EXPECT_GE(std::chrono::steady_clock::now() - sent, kDelay) << extra.back();
    EXPECT_EQ(sim.Stop(SIGTERM), 0);
  }
}

TEST_F(Cli, BadStartsExitWithAMessage) {
  std::string bad = file("bad.yaml", "nonsense: {0: [1]}\n");
  // `args` follow the program name, `status` is the exact exit code and `says` is a fragment
  // expected on standard error.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"--port", "0", "--memory", bad}, 2, "unknown area"},
      {{"--port", "0", "--pdu", "10"}, 105, "pdu"},
      {{"--port", "0", "--memory", (dir_ / "missing.yaml").string()}, 105, "memory"},
      {{"--port", "0", "--host", "not-an-address.invalid"}, 2, "not-an-address.invalid"},
      {{"--ports", "4002-4000"}, 2, "runs backwards"},
      {{"--ports", "0-3"}, 2, "\"0-3\""},
      {{"--port", "0", "--hung-ports", "2"}, 2, "2 hung"},
      {{"--port", "0", "--reply-delay", "2"}, 2, "reply delay \"2\""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {PLCSIM_BINARY};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildProcess sim;
    ASSERT_TRUE(sim.Start(args));
    // No signal is sent, as the program must end by itself. Wait reads both pipes before reaping,
    // so the message can be checked afterwards.
    auto status = sim.Wait();
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0) << c.says;
    EXPECT_EQ(*status, c.status) << c.says;
    EXPECT_NE(sim.Err().find(c.says), std::string::npos) << sim.Err();
  }
}

}  // namespace
}  // namespace plcsim::test
