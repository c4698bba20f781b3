// Writes to a PLC that misbehaves while answering them: the platform must be
// told that each one failed (never a success for a write whose reply was
// broken, foreign or missing), polling must come back after each, and a
// write after the last fault must go through.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plc_fault_peers.h"
#include "point_series.h"
#include "s7/client.h"
#include "s7/tcp_client_handler.h"
#include "small_device.h"

namespace plcfaults {
namespace {

using namespace std::chrono_literals;

struct WriteCase {
  const char* name;
  const char* fault;
};

const WriteCase kWriteCases[] = {
    {"dropped_mid_reply", "{kind: dropMidReply, on: write, keepBytes: 12}"},
    {"no_reply", "{kind: noAnswer, on: write}"},
    {"garbage_reply", "{kind: garbage, on: write}"},
    {"truncated_reply", "{kind: truncate, on: write, keepBytes: 20}"},
    {"wrong_pdu_reference", "{kind: wrongPduRef, on: write}"},
    {"wrong_item_count", "{kind: wrongItemCount, on: write}"},
    {"reply_after_the_timeout", "{kind: latency, on: write, delayMs: 2500}"},
};
constexpr int kWriteAt = 20;  // V20, an INT no tag polls

// A request goes out on its stream only once the driver has opened it.
const json kStreamsOpen = {{"op", "waitStreams"}, {"count", 7}, {"timeoutMs", 120000}};

json writeStep(const std::string& serialNo, int value) {
  return {{"op", "writeTag"},
          {"table", "t"},
          {"id", "d"},
          {"serialNo", serialNo},
          {"command", {{"area", 132}, {"start", kWriteAt}, {"dataType", "INT"}, {"params", value}}}};
}

TEST(WriteFaults, EveryWriteWithABrokenReplyIsReportedFailedAndTheNextOneSucceeds) {
  testsupport::Mosquitto broker;
  ASSERT_TRUE(broker.Start());
  e2e::Subscriber sub{broker.port()};
  ASSERT_TRUE(sub.Start());
  FaultyPlc plc{MemoryA()};
  ASSERT_TRUE(plc.Start());
  testsupport::TempDir work{"fault-writes"};
  json scenario = json::array();
  int n = 0;
  for (const auto& c : kWriteCases) {
    scenario.push_back({{"op", "waitFile"}, {"path", (work.path() / c.name).string()}, {"timeoutMs", 300000}});
    scenario.push_back(kStreamsOpen);
    scenario.push_back(writeStep(c.name, 100 + n++));
  }
  scenario.push_back({{"op", "waitFile"}, {"path", (work.path() / "clean").string()}, {"timeoutMs", 300000}});
  scenario.push_back(writeStep("clean", 4321));
  e2e::ManagerSim manager(config(plc.port()).dump(), scenario.dump());
  ASSERT_TRUE(manager.Start()) << manager.Output();
  DriverProc driver(manager.port(), broker.port());
  ASSERT_TRUE(driver.Start());

  auto reply = [&](const std::string& sn) -> std::optional<json> {
    for (const auto& r : manager.Replies())
      if (r["sent"].value("serialNo", "") == sn) return r;
    return std::nullopt;
  };
  auto goodPointAfter = [&](int64_t t) {
    for (const auto& p : PointsOn(sub, "data/p/t/d"))
      if (p.timeMs > t && p.fields == kFieldsA) return p.timeMs;
    return int64_t{0};
  };
  ASSERT_TRUE(e2e::WaitUntil([&] { return goodPointAfter(0) > 0; }, 60s)) << driver.Log();

  for (const auto& c : kWriteCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(plc.SetFault(c.fault)) << plc.Log();
    const int64_t sent = NowMs();
    e2e::WriteFile(work.path() / c.name, "");
    ASSERT_TRUE(e2e::WaitUntil([&] { return reply(c.name).has_value(); }, 60s)) << manager.Output();
    const int64_t answered = NowMs();
    ASSERT_TRUE(plc.ClearFault());
    const int64_t cleared = NowMs();
    int64_t good = 0;
    ASSERT_TRUE(e2e::WaitUntil([&] { return (good = goodPointAfter(cleared)) > 0; }, 60s)) << "polling never came back";
    const std::string body = (*reply(c.name))["reply"];
    std::cout << fmt::format("FAULT write_{} reply_ms={} recovery_ms={} reply={} state={}", c.name, answered - sent,
                             good - cleared, body, driver.Alive() ? "alive" : "gone")
              << std::endl;
    EXPECT_EQ(body.rfind(R"({"code":400,"error":")", 0), 0u) << body;
    // A write is answered within the exchange's time-out and a little more.
    EXPECT_LT(answered - sent, kTimeoutS * 1000 + 1500);
    EXPECT_LT(good - cleared, 3000);
  }

  e2e::WriteFile(work.path() / "clean", "");
  ASSERT_TRUE(e2e::WaitUntil([&] { return reply("clean").has_value(); }, 60s));
  EXPECT_EQ((*reply("clean"))["reply"], R"({"code":200,"error":"","result":null})");
  std::shared_ptr<s7::TCPClientHandler> h = s7::NewTCPClientHandler("127.0.0.1", plc.port(), 0x0100, 0x0201);
  ASSERT_FALSE(h->Connect());
  std::vector<uint8_t> v(2);
  ASSERT_FALSE(s7::NewClient(h)->AGReadDB(1, kWriteAt, 2, v));
  h->Close();
  EXPECT_EQ(v, (std::vector<uint8_t>{0x10, 0xE1}));  // 4321
  EXPECT_TRUE(driver.Alive());
  for (const auto& p : PointsOn(sub, "data/p/t/d")) EXPECT_EQ(p.fields, kFieldsA) << p.timeMs;
}

}  // namespace
}  // namespace plcfaults

namespace plcfaults {
namespace {

// A write whose reply comes after the time-out leaves that reply on the
// connection; the next write on it must not take it for its own answer. The
// PLC refuses the second write (beyond its V memory), so a success is false.
TEST(WriteFaults, ALateReplyIsNeverTakenForTheAnswerToTheNextWrite) {
  testsupport::Mosquitto broker;
  ASSERT_TRUE(broker.Start());
  FaultyPlc plc{"sizes: {v: 100}\n"};
  ASSERT_TRUE(plc.Start());
  json cfg = config(plc.port());
  // No poll comes between the two writes.
  cfg["tables"][0]["devices"][0]["device"]["settings"]["interval"] = 600;
  cfg["tables"][0]["devices"][0]["device"]["settings"]["idleTimeout"] = 60;  // nor an idle close
  cfg["tables"][0]["devices"][0]["device"]["tags"] =
      json::array({{{"id", "i"}, {"area", 132}, {"dataType", "INT"}, {"start", 2}}});
  json late = writeStep("late", 7);
  json refused = writeStep("refused", 8);
  refused["command"]["start"] = 200;
  testsupport::TempDir work{"fault-late"};
  const json scenario = json::array({
      {{"op", "waitFile"}, {"path", (work.path() / "go").string()}, {"timeoutMs", 300000}},
      kStreamsOpen,
      late,
      {{"op", "waitReplies"}, {"count", 2}, {"timeoutMs", 60000}},  // the configuration's and the late write's
      {{"op", "pause"}, {"ms", 2500}},                              // the late reply is in by now
      refused,
  });
  e2e::ManagerSim manager(cfg.dump(), scenario.dump());
  ASSERT_TRUE(manager.Start()) << manager.Output();
  DriverProc driver(manager.port(), broker.port());
  ASSERT_TRUE(driver.Start());
  ASSERT_TRUE(e2e::WaitUntil([&] { return !manager.Replies().empty(); }, 60s)) << manager.Output();
  ASSERT_TRUE(e2e::WaitUntil([&] { return plc.Stats().value_or(json::object()).value("setup", 0) >= 1; }, 60s));
  ASSERT_TRUE(plc.SetFault("{kind: latency, on: write, times: 1, delayMs: 2000}"));
  e2e::WriteFile(work.path() / "go", "");

  auto reply = [&](const std::string& sn) -> std::optional<json> {
    for (const auto& r : manager.Replies())
      if (r["sent"].value("serialNo", "") == sn) return r;
    return std::nullopt;
  };
  ASSERT_TRUE(e2e::WaitUntil([&] { return reply("refused").has_value(); }, 60s)) << manager.Output();
  const std::string lateBody = (*reply("late"))["reply"];
  const std::string refusedBody = (*reply("refused"))["reply"];
  std::cout << fmt::format("FAULT write_after_late_reply late={} next={} state={}", lateBody, refusedBody,
                           driver.Alive() ? "alive" : "gone")
            << std::endl;
  EXPECT_EQ(lateBody.rfind(R"({"code":400,"error":")", 0), 0u) << lateBody;
  EXPECT_EQ(refusedBody.rfind(R"({"code":400,"error":")", 0), 0u) << "a write the PLC refused reported as done";
  EXPECT_TRUE(driver.Alive());
}

}  // namespace
}  // namespace plcfaults
