// Commands end to end: requests from the manager simulator reach the PLC
// simulator through the driver binary while it keeps polling.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "e2e_peers.h"
#include "s7/client.h"
#include "s7/tcp_client_handler.h"

namespace e2e {
namespace {

using json = nlohmann::json;

// Drives the driver binary between a manager simulator, an MQTT broker and two PLC simulators, and
// checks each write from several sides. SetUp builds the device configuration and the whole
// request scenario before anything is sent; the scenario then halts at file gates, and the test
// opens each gate by creating its file, so the phases run in a fixed order. After a gate opens,
// the test waits for the replies, reads the PLC memory over a connection of its own, and compares
// the points published afterwards. Memory, points and request counts carry over from phase to
// phase, so later expectations build on earlier writes.
json tag(const std::string& id, const std::string& type, int start, int bit = 0) {
  return {{"id", id}, {"area", 132}, {"dataType", type}, {"start", start}, {"bitIndex", bit}};
}

// Each device names its own local TSAP as a real plant would; the ports alone
// already keep the simulators' connections apart.
json device(const std::string& id, int port, const std::string& localTsap, double interval, json tags) {
  // The TSAPs travel as hex text, while readV passes the same kind of value as a number ("0201" is
  // 0x0201). The interval is in seconds, so 0.1 polls every 100 ms.
  return {{"id", id},
          {"device",
           {{"settings",
             {{"ip", "127.0.0.1"},
              {"port", port},
              {"localTsap", localTsap},
              {"remoteTsap", "0201"},
              {"interval", interval}}},
            {"tags", std::move(tags)}}}};
}

// V memory as our own S7 client reads it from the simulator.
std::vector<uint8_t> readV(int port, int start, int size) {
  // The local TSAP 0x0100 differs from those of the configured devices, and the connection is
  // separate from the driver's, so the check does not depend on what the driver believes it wrote.
  std::shared_ptr<s7::TCPClientHandler> h = s7::NewTCPClientHandler("127.0.0.1", port, 0x0100, 0x0201);
  if (auto err = h->Connect()) {
    ADD_FAILURE() << err.Message();
    return {};
  }
  // Starts zero-filled and is returned even when the read fails; the failure is recorded on its
  // own, so zeros from a failed read cannot pass unnoticed.
  std::vector<uint8_t> buf(static_cast<size_t>(size));
  auto err = s7::NewClient(h)->AGReadDB(1, start, size, buf);
  // Closed before the error is looked at, so both outcomes release the connection.
  h->Close();
  if (err) ADD_FAILURE() << err.Message();
  return buf;
}

// One scenario step in short form. The command is JSON text that step() parses, so malformed text
// throws while the scenario is being built.
struct Request {
  const char* op;  // run or writeTag
  const char* serialNo;
  const char* id;
  const char* command;
};

json step(const Request& r) {
  return {{"op", r.op}, {"table", "tb"}, {"id", r.id}, {"serialNo", r.serialNo}, {"command", json::parse(r.command)}};
}

// Compared as text, so key order and spacing count too.
const char* kOk = R"({"code":200,"error":"","result":null})";

// Phase 1, sent at once: single writes and commands, two of them failing.
const Request kSingles[] = {
    {"writeTag", "bit", "d1", R"({"area": 132, "start": 10, "dataType": "BOOL", "bitIndex": 3, "params": 1})"},
    {"writeTag", "int", "d1", R"({"area": 132, "start": 20, "dataType": "INT", "params": -1234})"},
    {"run", "cmd", "d1",
     R"({"id": "c1", "params": {"sp": 77.5}, "ops": [
         {"area": 132, "start": 30, "dataType": "REAL", "param": "sp", "value": 0},
         {"area": 132, "start": 34, "dataType": "DINT", "value": -7}]})"},
    {"run", "refused", "d1", R"({"ops": [{"area": 132, "start": 60000, "dataType": "INT", "value": 1}]})"},
    {"run", "badValue", "d1", R"({"ops": [{"area": 132, "start": 22, "dataType": "INT", "value": 12.5}]})"},
};
// Phase 3: writes to distinct addresses while polling runs every 100 ms.
const int kConcurrent = 16;
// ...and bit writes, one per byte, beside the polls.
const int kConcurrentBits = 4;

// Holds all the peers of one run. The driver gets its ports from the manager and the broker, so it
// is created last and, by member order, destroyed first.
class CommandsE2e : public ::testing::Test {
 protected:
  // A failed ASSERT returns from here early and can leave manager and driver null, which TearDown
  // has to allow for.
  void SetUp() override {
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(sub.Start());
    ASSERT_TRUE(plcA.Start());
    ASSERT_TRUE(plcB.Start());
    json d1Tags = json::array({tag("b0", "BOOL", 10, 0), tag("b3", "BOOL", 10, 3), tag("i", "INT", 20),
                               tag("j", "INT", 22), tag("sp", "REAL", 30), tag("k", "DINT", 34), tag("v", "BYTE", 50)});
    // INTs take two bytes each, so c0 to c15 fill V60 to V91 without overlap, clear of the BYTE at
    // V50.
    for (int n = 0; n < kConcurrent; ++n) d1Tags.push_back(tag("c" + std::to_string(n), "INT", 60 + 2 * n));
    // Byte and bit both advance: e0 is V12.0, e1 is V13.1, e3 is V15.3. A mixed-up byte or bit
    // index therefore shows in the memory check.
    for (int n = 0; n < kConcurrentBits; ++n) d1Tags.push_back(tag("e" + std::to_string(n), "BOOL", 12 + n, n));
    const json cfg{
        {"id", "inst"},
        {"tables",
         json::array({{{"id", "tb"},
                       {"devices", json::array({
                                       device("d1", plcA.port(), "0101", 0.1, d1Tags),
                                       device("d2", plcB.port(), "0102", 0.1, json::array({tag("v", "BYTE", 50)})),
                                       // Nothing listens there.
                                       device("d3", deadPort, "0103", 1, json::array({tag("v", "BYTE", 50)})),
                                   })}}})}};

    // The first gate stays shut until the test has seen the starting values, so no write can slip
    // into the baseline.
    json scenario =
        json::array({{{"op", "waitFile"}, {"path", (work.path() / "singles").string()}, {"timeoutMs", 300000}},
                     // A request goes out on its stream only once the driver has opened it.
                     {{"op", "waitStreams"}, {"count", 7}, {"timeoutMs", 120000}}});
    // No wait stands between these steps, so a request may go out before the previous one is
    // answered; replies are matched by serial number, not by order.
    for (const auto& r : kSingles) scenario.push_back(step(r));
    scenario.push_back({{"op", "waitFile"}, {"path", (work.path() / "batch").string()}, {"timeoutMs", 300000}});
    // The dead device d3 stands between the two live ones: a batch that gave up at the first
    // failure in list order would leave d2 unwritten.
    scenario.push_back(
        {{"op", "batchRun"},
         {"table", "tb"},
         {"ids", {"d1", "d3", "d2"}},
         {"serialNo", "batch"},
         {"command", json::parse(R"({"ops": [{"area": 132, "start": 50, "dataType": "BYTE", "value": 9}]})")}});
    scenario.push_back({{"op", "waitFile"}, {"path", (work.path() / "busy").string()}, {"timeoutMs", 300000}});
    // Odd rounds use writeTag with "params", even rounds use run with an "ops" list, so both paths
    // compete with the polls. Round 2 runs 1002 into V64, round 3 writes tag value 1003 into V66.
    for (int n = 0; n < kConcurrent; ++n) {
      const std::string sn = "busy" + std::to_string(n);
      json body =
          n % 2
              ? json{{"area", 132}, {"start", 60 + 2 * n}, {"dataType", "INT"}, {"params", 1000 + n}}
              : json{{"ops",
                      json::array({{{"area", 132}, {"start", 60 + 2 * n}, {"dataType", "INT"}, {"value", 1000 + n}}})}};
      scenario.push_back(
          {{"op", n % 2 ? "writeTag" : "run"}, {"table", "tb"}, {"id", "d1"}, {"serialNo", sn}, {"command", body}});
      // The first four rounds also send a bit write, mixed in between the word writes. Serial
      // numbers "bit0" to "bit3" stay distinct from the "bit" of the first phase because reply()
      // compares whole strings.
      if (n < kConcurrentBits) {
        scenario.push_back(
            {{"op", "writeTag"},
             {"table", "tb"},
             {"id", "d1"},
             {"serialNo", "bit" + std::to_string(n)},
             {"command", {{"area", 132}, {"start", 12 + n}, {"dataType", "BOOL"}, {"bitIndex", n}, {"params", 1}}}});
      }
    }
    // The manager must be running before the driver is made, since the driver is given its port.
    manager = std::make_unique<ManagerSim>(cfg.dump(), scenario.dump());
    ASSERT_TRUE(manager->Start()) << manager->Output();
    driver = std::make_unique<Driver>(manager->port(), broker.port());
    driver->Start();
  }

  void TearDown() override {
    // A non-null driver implies a non-null manager, because SetUp creates the manager first.
    if (HasFailure() && driver) {
      const std::string out = driver->Stdout();
      std::cerr << "driver stdout (tail):\n" << out.substr(out.size() > 6000 ? out.size() - 6000 : 0) << "\n";
      std::cerr << "manager:\n" << manager->Output() << "\n";
    }
  }

  // The reply to the request with this serial number.
  std::optional<json> reply(const std::string& serialNo) const {
    // The first match wins, so serial numbers must be unique across all phases. An entry without
    // one reads as an empty string and is passed over.
    for (const auto& r : manager->Replies()) {
      if (r["sent"].value("serialNo", "") == serialNo) return r;
    }
    return std::nullopt;
  }
  // Waits for the replies to all these requests.
  bool waitReplies(const std::vector<std::string>& serialNos) const {
    // Replies may arrive in any order; the wait ends once each serial number has one, whether it
    // reports success or an error.
    return WaitUntil(
        [&] {
          return std::all_of(serialNos.begin(), serialNos.end(), [&](const auto& sn) { return reply(sn).has_value(); });
        },
        std::chrono::seconds(90));
  }
  std::vector<json> points(const std::string& device) const {
    std::vector<json> out;
    // Keeps only the tag values; the time stamp changes with every point and would defeat
    // whole-point comparison.
    for (const auto& m : sub.On("data/p/tb/" + device)) out.push_back(json::parse(m.payload)["fields"]);
    return out;
  }
  // Every point published after the first `from` ones, once there are two:
  // one poll may have read before the writes and publish after their replies.
  std::vector<json> pointsAfter(const std::string& device, size_t from) const {
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(WaitUntil([&] { return points(device).size() >= from + 2; }, std::chrono::seconds(90)));
    auto all = points(device);
    // With from = 5 the wait needs 7 points, 6 are skipped and the seventh onward is returned. The
    // min keeps the start iterator within the vector if the wait timed out; the result is then
    // empty, but the failed EXPECT has already been recorded.
    return {all.begin() + static_cast<long>(std::min(all.size(), from + 1)), all.end()};
  }

  testsupport::Mosquitto broker;
  // Takes the broker's port on construction, so broker must be declared above it.
  Subscriber sub{broker.port()};
  // V10 starts with bit 0 set, so a bit write that overwrote the whole byte would be noticed.
  PlcSim plcA{"v:\n  10: [0x01]\n"};
  PlcSim plcB;
  int deadPort = testsupport::FreePort();
  testsupport::TempDir work{"e2e-commands"};
  std::unique_ptr<ManagerSim> manager;
  std::unique_ptr<Driver> driver;
};

TEST_F(CommandsE2e, WritesCommandsAndBatchesReachThePlcWhilePollingGoesOn) {
  ASSERT_TRUE(
      WaitUntil([&] { return points("d1").size() >= 2 && points("d2").size() >= 2; }, std::chrono::seconds(90)));
  // Fixes the state before any write: only b0 is set, so each later difference comes from a
  // request.
  EXPECT_EQ(points("d1").back(), json::parse(R"({"b0":1,"b3":0,"i":0,"j":0,"sp":0,"k":0,"v":0,
      "c0":0,"c1":0,"c2":0,"c3":0,"c4":0,"c5":0,"c6":0,"c7":0,
      "c8":0,"c9":0,"c10":0,"c11":0,"c12":0,"c13":0,"c14":0,"c15":0,"e0":0,"e1":0,"e2":0,"e3":0})"));

  {
    SCOPED_TRACE("single writes and commands");
    // Creating the file opens the gate; its content plays no part.
    WriteFile(work.path() / "singles", "");
    std::vector<std::string> sent;
    for (const auto& r : kSingles) sent.push_back(r.serialNo);
    ASSERT_TRUE(waitReplies(sent));
    // Counted after the replies, so at most the poll already under way can still carry old values,
    // and pointsAfter drops one point for it.
    const size_t seen = points("d1").size();
    struct Want {
      const char* serialNo;
      const char* stream;
      std::string prefix, suffix;  // of the reply JSON
    };
    // The failures are pinned by the start and end of the reply, leaving the operation details in
    // between uncompared.
    const Want wants[] = {
        {"bit", "WriteTagStream", kOk, ""},
        {"int", "WriteTagStream", kOk, ""},
        {"cmd", "RunStream", kOk, ""},
        {"refused", "RunStream",
         R"({"code":400,"error":"写入数据: 设备=d1,Op({Area:132 WordLen:2 DBNumber:1 Start:60000)",
         R"(写入失败:CPU : Address out of range","result":null})"},
        {"badValue", "RunStream",
         R"({"code":400,"error":"写入数据: 设备=d1,Op({Area:132 WordLen:2 DBNumber:1 Start:22)",
         R"(类型错误:写入类型转换失败:12.5到INT","result":null})"},
    };
    for (const auto& w : wants) {
      auto r = reply(w.serialNo);
      ASSERT_TRUE(r) << w.serialNo;
      EXPECT_EQ((*r)["stream"], w.stream) << w.serialNo;
      const std::string body = (*r)["reply"];
      // A match at position 0 makes this a starts-with test.
      EXPECT_EQ(body.rfind(w.prefix, 0), 0u) << w.serialNo << ": " << body;
      EXPECT_TRUE(body.size() >= w.suffix.size() && body.ends_with(w.suffix)) << w.serialNo << ": " << body;
    }
    // Bit 3 set beside bit 0; INT, REAL from the parameter, DINT
    // from the op; the failed requests changed nothing.
    EXPECT_EQ(readV(plcA.port(), 10, 1), std::vector<uint8_t>{0x09});
    // -1234 is 0xFB2E, high byte first. The two zero bytes after it are V22, the target of the
    // rejected 12.5.
    EXPECT_EQ(readV(plcA.port(), 20, 4), (std::vector<uint8_t>{0xFB, 0x2E, 0x00, 0x00}));
    // 77.5 as a REAL is 0x429B0000 and -7 as a DINT is 0xFFFFFFF9. The op for V30 also carries
    // "value" 0, so these bytes show that the named parameter takes precedence.
    EXPECT_EQ(readV(plcA.port(), 30, 8), (std::vector<uint8_t>{0x42, 0x9B, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xF9}));
    for (const auto& p : pointsAfter("d1", seen)) {
      EXPECT_EQ(p, json::parse(R"({"b0":1,"b3":1,"i":-1234,"j":0,"sp":77.5,"k":-7,"v":0,
          "c0":0,"c1":0,"c2":0,"c3":0,"c4":0,"c5":0,"c6":0,"c7":0,
      "c8":0,"c9":0,"c10":0,"c11":0,"c12":0,"c13":0,"c14":0,"c15":0,"e0":0,"e1":0,"e2":0,"e3":0})"));
    }
  }

  {
    SCOPED_TRACE("a batch over three devices, one without a PLC");
    WriteFile(work.path() / "batch", "");
    // The batch gets a single reply for all its devices, and it names the one that failed.
    ASSERT_TRUE(waitReplies({"batch"}));
    // Counts d2 rather than d1, since d2 has had no write before this phase and its point holds
    // just this tag.
    const size_t seen = points("d2").size();
    auto r = reply("batch");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["stream"], "BatchRunStream");
    EXPECT_EQ((*r)["reply"], R"({"code":400,"error":"写入数据: 表=tb,设备[d3]执行失败","result":null})");
    EXPECT_EQ(readV(plcA.port(), 50, 1), std::vector<uint8_t>{9});
    EXPECT_EQ(readV(plcB.port(), 50, 1), std::vector<uint8_t>{9});
    for (const auto& p : pointsAfter("d2", seen)) EXPECT_EQ(p, json::parse(R"({"v":9})"));
    EXPECT_NE(driver->Stdout().find("发送指令错误,表=tb,设备=d3"), std::string::npos);
  }

  {
    SCOPED_TRACE("writes concurrent with polling");
    WriteFile(work.path() / "busy", "");
    std::vector<std::string> sent;
    for (int n = 0; n < kConcurrent; ++n) sent.push_back("busy" + std::to_string(n));
    for (int n = 0; n < kConcurrentBits; ++n) sent.push_back("bit" + std::to_string(n));
    ASSERT_TRUE(waitReplies(sent));
    const size_t seen = points("d1").size();
    // Dereferencing is valid here because waitReplies has already found an entry for each serial
    // number.
    for (const auto& sn : sent) EXPECT_EQ((*reply(sn))["reply"], kOk) << sn;
    std::vector<uint8_t> want;
    for (int n = 0; n < kConcurrent; ++n) {
      // Builds the expected bytes high byte first: 1000 is 0x03E8 and gives 03 E8, 1015 gives 03
      // F7.
      want.push_back(static_cast<uint8_t>((1000 + n) >> 8));
      want.push_back(static_cast<uint8_t>(1000 + n));
    }
    EXPECT_EQ(readV(plcA.port(), 60, 2 * kConcurrent), want);
    // Byte 12 + n holds just bit n, hence 1, 2, 4, 8.
    EXPECT_EQ(readV(plcA.port(), 12, kConcurrentBits), (std::vector<uint8_t>{0x01, 0x02, 0x04, 0x08}));
    for (const auto& p : pointsAfter("d1", seen)) {
      for (int n = 0; n < kConcurrent; ++n) EXPECT_EQ(p["c" + std::to_string(n)], 1000 + n) << p.dump();
      for (int n = 0; n < kConcurrentBits; ++n) EXPECT_EQ(p["e" + std::to_string(n)], 1) << p.dump();
      // The INT from the first phase must survive the burst of writes to other addresses.
      EXPECT_EQ(p["i"], -1234) << p.dump();
    }
    auto stats = plcA.Stats();
    ASSERT_TRUE(stats);
    // Only whole requests reached the PLC, and every poll read went through.
    EXPECT_EQ((*stats)["other"], 0) << stats->dump();
    // Four single requests (the bad value never left the driver), the batch's
    // one for this PLC, the concurrent ones.
    EXPECT_EQ((*stats)["write"], 4 + 1 + kConcurrent + kConcurrentBits) << stats->dump();
    // Searches the output of the whole run, so the unreachable d3 must not have caused this
    // message either.
    EXPECT_EQ(driver->Stdout().find("设备数据点读失败"), std::string::npos);
  }
  EXPECT_TRUE(manager->Errors().empty()) << manager->Output();

  // Sent only after all other checks; a termination signal must lead to an orderly exit with code
  // 0.
  driver->Signal(SIGTERM);
  EXPECT_EQ(driver->Wait(), 0);
}

}  // namespace
}  // namespace e2e
