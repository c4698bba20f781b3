// The driver manager misbehaves while the driver polls: it restarts, closes a
// stream, answers NOT_SERVING or fails its health calls, or sends a broken
// configuration. The link must be rebuilt within its wait and health windows
// and polling must go on with the last good configuration.
#include <gtest/gtest.h>

#include <thread>

#include "fault_stack.h"
#include "integration/driver/e2e_peers.h"

namespace faults {
namespace {

using namespace std::chrono_literals;
using e2e::WaitUntil;
using json = nlohmann::json;

// driverGrpc of the driver under test: waitTime 200 ms, health.retry 3 (default).
constexpr int64_t kWaitMs = 200;
constexpr int64_t kRetry = 3;
// A dead manager is given up after retry+1 failed health calls with a pause
// after each; the next connection follows one pause later and each stream
// opens one pause after its failure at most. One second covers connecting.
constexpr int64_t kRelinkBoundMs = (kRetry + 1) * kWaitMs + 2 * kWaitMs + 1000;

const char* kOpened = "stream连接成功";

struct ManagerCase {
  const char* name;
  json steps;           // run by the manager once the test opens the gate
  bool relinks;         // all seven streams open anew
  std::string reopens;  // this stream's opened message comes again ("" = none expected)
  int64_t faultMs;      // how long the manager misbehaves
  bool fromStart;       // the rebuild is due while the fault lasts: timed from its start
  bool rejected;        // the manager gets a 400 for a configuration
};

void PrintTo(const ManagerCase& c, std::ostream* os) { *os << c.name; }

class ManagerFault : public ::testing::TestWithParam<ManagerCase> {};

TEST_P(ManagerFault, LinkComesBackAndPollingGoesOn) {
  const auto& c = GetParam();
  testsupport::Mosquitto broker;
  ASSERT_TRUE(broker.Start());
  e2e::Subscriber sub(broker.port());
  ASSERT_TRUE(sub.Start());
  e2e::PlcSim plc(kPlcMemory);
  ASSERT_TRUE(plc.Start());
  testsupport::TempDir gate("faults-gate");
  json steps = json::array({{{"op", "waitStreams"}, {"count", 7}},
                            {{"op", "waitFile"}, {"path", (gate.path() / "go").string()}, {"timeoutMs", 120000}}});
  for (const auto& s : c.steps) steps.push_back(s);
  e2e::ManagerSim manager(DeviceConfig(plc.port()), steps.dump());
  ASSERT_TRUE(manager.Start());
  DriverProc driver(manager.port(), "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " +
                                        std::to_string(broker.port()) + "\n");
  ASSERT_TRUE(driver.Start());
  auto payloads = [&] {
    std::vector<std::string> out;
    for (auto& m : sub.On("data/p/t1/d1")) out.push_back(m.payload);
    return out;
  };
  ASSERT_TRUE(WaitUntil([&] { return CountPoints(payloads()) >= 30; }, 60s)) << driver.Seen({});
  const int threadsBefore = driver.Threads(), fdsBefore = driver.Fds();
  const int64_t from = CounterOf(plc).next;  // the reads accounted for start here
  const size_t restartsBefore = driver.Count("驱动重启...");
  const size_t openedBefore = driver.Count(kOpened);
  const size_t reopenBefore = c.reopens.empty() ? 0 : driver.Count(c.reopens);
  const size_t healthErrorsBefore = driver.Count("健康检查: 健康检查第");

  const int64_t faultStart = NowMs();
  e2e::WriteFile(gate.path() / "go", "");
  const bool expectRelink = c.relinks || !c.reopens.empty();
  auto relinked = [&] {
    return c.relinks ? driver.Count(kOpened) >= openedBefore + 7 : driver.Count(c.reopens) > reopenBefore;
  };
  int64_t faultEnd = faultStart + c.faultMs;
  int64_t relinkedAt = -1;
  if (std::string(c.name) == "manager_restart") {
    // The fault ends when the manager listens again.
    ASSERT_TRUE(WaitUntil([&] { return !testsupport::PortOpen(manager.port()); }, 10s));
    ASSERT_TRUE(WaitUntil([&] { return testsupport::PortOpen(manager.port()); }, 60s));
    faultEnd = NowMs();
  }
  // Watched from the start: a rebuild due while the fault lasts happens then.
  int64_t afterFault = -1;  // where the read counter stood when the fault ended
  WaitUntil(
      [&] {
        if (relinkedAt < 0 && expectRelink && relinked()) relinkedAt = NowMs();
        if (afterFault < 0 && NowMs() >= faultEnd) afterFault = CounterOf(plc).next;
        return afterFault >= 0 && (relinkedAt >= 0 || !expectRelink);
      },
      60s);
  const int64_t relinkMs = relinkedAt < 0 ? -1 : relinkedAt - (c.fromStart ? faultStart : faultEnd);
  std::this_thread::sleep_for(3s);
  const bool alive = driver.Running();
  const int threadsAfter = alive ? driver.Threads() : -1, fdsAfter = alive ? driver.Fds() : -1;
  // Every read answered so far: the last points are waited for.
  const e2e::CounterLog atEnd = CounterOf(plc);
  Figures f = Measure(payloads(), atEnd, from, afterFault, faultStart, faultEnd);
  const size_t restarts = driver.Count("驱动重启...") - restartsBefore;
  WaitUntil(
      [&] {
        f = Measure(payloads(), atEnd, from, afterFault, faultStart, faultEnd);
        return f.reads.lost <= static_cast<int>(restarts);
      },
      30s);
  PrintFigures(c.name, f, threadsBefore, threadsAfter, fdsBefore, fdsAfter, alive ? "running" : "ended");
  std::cout << "relink_ms=" << relinkMs << " streams_opened_after_fault=" << driver.Count(kOpened) - openedBefore
            << " poll_restarts=" << restarts << "\n"
            << driver.Seen({"健康检查", "stream连接成功", "stream创建错误", "驱动重启...", "驱动配置错误"});

  EXPECT_TRUE(alive);
  if (expectRelink) {
    EXPECT_GE(relinkMs, 0);
    EXPECT_LE(relinkMs, kRelinkBoundMs);
  } else {
    // The link was left alone: no stream opened again, no failed health call.
    EXPECT_EQ(driver.Count(kOpened), openedBefore);
    EXPECT_EQ(driver.Count("健康检查: 健康检查第"), healthErrorsBefore);
  }
  if (c.rejected) {
    bool refused = false;
    for (const auto& r : manager.Replies()) {
      auto body = json::parse(r.value("reply", ""), nullptr, false);
      if (r.value("stream", "") == "StartStream" && body.is_object() && body.value("code", 0) == 400) refused = true;
    }
    EXPECT_TRUE(refused) << manager.Output();
  }
  // Polling does not depend on the link: every read the PLC answered came
  // as one point, but for the poll a restart for a configuration pushed
  // again may cut short after its read.
  EXPECT_LE(f.reads.lost, static_cast<int>(restarts)) << f.reads.Summary();
  EXPECT_EQ(f.reads.duplicated, 0) << "a read published more than once";
  EXPECT_GE(f.recoveryMs, 0);
  EXPECT_LE(f.recoveryMs, 1000);
  EXPECT_LE(threadsAfter, threadsBefore);
  EXPECT_LE(fdsAfter, fdsBefore);
}

json step(const char* op, json more = json::object()) {
  json s{{"op", op}};
  s.update(more);
  return s;
}

// Decodes for the link (ids only) but not for the driver: the interval is text.
const char* kBrokenForDriver =
    R"({"id":"inst","tables":[{"id":"t1","devices":[{"id":"d1","device":{"settings":{"interval":"fast"}}}]}]})";

INSTANTIATE_TEST_SUITE_P(
    Manager, ManagerFault,
    ::testing::Values(ManagerCase{"manager_restart", json::array({step("restart", {{"downMs", 3000}})}), true, "", 3000,
                                  false, false},
                      ManagerCase{"start_stream_closed", json::array({step("drop", {{"stream", "StartStream"}})}),
                                  false, "start: stream连接成功", 0, false, false},
                      ManagerCase{"run_stream_closed", json::array({step("drop", {{"stream", "RunStream"}})}), false,
                                  "执行指令: stream连接成功", 0, false, false},
                      ManagerCase{"health_not_serving",
                                  json::array({step("health", {{"status", "NOT_SERVING"}}),
                                               step("pause", {{"ms", 3000}}), step("health", {{"status", "SERVING"}})}),
                                  false, "", 3000, false, false},
                      ManagerCase{"health_calls_fail",
                                  json::array({step("health", {{"fail", true}}), step("pause", {{"ms", 2000}}),
                                               step("health", {{"status", "SERVING"}})}),
                                  true, "", 2000, true, false},
                      ManagerCase{"start_not_json", json::array({step("start", {{"config", "{not json"}})}), false, "",
                                  1000, false, true},
                      ManagerCase{"start_broken_for_driver",
                                  json::array({step("start", {{"config", kBrokenForDriver}})}), false, "", 1000, false,
                                  true}),
    [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace faults
