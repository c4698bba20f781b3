// Restarts against PLCs that stop answering, and threads the system refuses.
#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <system_error>

#include "fixture.h"

namespace plc_driver::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The PLC's time-out is long; a restart that waited for it would show.
constexpr int kPlcTimeout = 30;
constexpr auto kRestartBound = seconds(3);

std::string device(const std::string& id, uint16_t port, const std::string& localTsap = "0101") {
  return fmt::format(R"({{"id": "{}", "device": {{"settings": {{"ip": "127.0.0.1", "port": {}, "localTsap": "{}", )"
                     R"("remoteTsap": "0201", "interval": 0.05, "timeout": {}}}, "tags": [{}]}}}})",
                     id, port, localTsap, kPlcTimeout, tagJson("w", "INT", 0));
}

std::string key(uint16_t port, const std::string& localTsap = "0101") {
  return fmt::format("127.0.0.1:{}${}$0201", port, localTsap);
}

size_t pointsOf(RecordingApp& app, const std::string& id) { return app.PointsOf(id).size(); }

template <typename F>
milliseconds timed(F&& f) {
  auto begin = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - begin);
}

// Waits until `count` of the simulator's statistics went past `after` and
// then stood still for a while: with polls every 50 ms, a poll is hanging.
bool waitStuck(const plcsim::PlcSimulator& plc, uint64_t plcsim::Stats::*count, uint64_t after) {
  auto until = std::chrono::steady_clock::now() + seconds(20);
  uint64_t last = plc.GetStats().*count;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(300));
    uint64_t now = plc.GetStats().*count;
    if (now > after && now == last) return true;
    last = now;
  }
  return false;
}

// The PLC of the old configuration hangs in the middle of a poll: a read
// never answered, or a reconnect whose connection request is never answered.
// The restart must not wait for the PLC's time-out, the old device must stop,
// and the new configuration's connection must stay and be polled.
TEST_F(DriverTest, ARestartCutsShortPollsHangingOnASilentPlc) {
  for (bool reconnecting : {false, true}) {
    SCOPED_TRACE(reconnecting ? "poll reconnecting" : "poll reading");
    app_.Clear();
    auto old = std::make_unique<plcsim::PlcSimulator>();
    ASSERT_FALSE(old->Start());
    const uint16_t oldPort = old->port();
    ASSERT_FALSE(start(configJson({device("old", oldPort)})));
    ASSERT_TRUE(app_.WaitPoints([](auto& p) { return !p.empty(); }));
    plcsim::Fault silent;
    silent.kind = plcsim::FaultKind::NoAnswer;
    if (reconnecting) {
      // The PLC goes away and comes back deaf to connection requests: the
      // poll's reconnect waits for the answer.
      old->Stop();
      plcsim::Options o;
      o.port = oldPort;
      old = std::make_unique<plcsim::PlcSimulator>(o);
      silent.on = plcsim::FaultTarget::Connect;
      old->SetFault(silent);
      ASSERT_FALSE(old->Start());
      ASSERT_TRUE(waitStuck(*old, &plcsim::Stats::connects, 0));
    } else {
      const uint64_t reads = old->GetStats().read;
      silent.on = plcsim::FaultTarget::Read;
      old->SetFault(silent);
      ASSERT_TRUE(waitStuck(*old, &plcsim::Stats::read, reads));
    }
    const size_t oldPoints = pointsOf(app_, "old");

    auto took = timed([&] { ASSERT_FALSE(start(configJson({device("new", plc_.port())}))); });
    EXPECT_LT(took, kRestartBound) << took.count() << "ms";

    ASSERT_TRUE(app_.WaitPoints([](auto& p) {
      size_t n = 0;
      for (const auto& x : p) n += x.ID == "new";
      return n >= 3;
    }));
    EXPECT_EQ(pointsOf(app_, "old"), oldPoints);
    EXPECT_EQ(driver_->Connections().Size(), 1u);
    EXPECT_TRUE(driver_->Connections().Load(key(plc_.port())));
    // The cut read is not reported as a failure of the PLC.
    if (!reconnecting) {
      EXPECT_FALSE(sink_->Contains(fmt::format("设备=old,key={},设备数据点读失败", key(oldPort))));
      // Nor does a driver going away wait for a silent PLC.
      const uint64_t reads = old->GetStats().read;
      ASSERT_FALSE(start(configJson({device("again", oldPort)})));
      ASSERT_TRUE(waitStuck(*old, &plcsim::Stats::read, reads));
    }
    auto gone = timed([&] { driver_ = std::make_unique<S7Driver>([this] { return group_.load(); }); });
    EXPECT_LT(gone, kRestartBound) << gone.count() << "ms";
  }
}

// A Start still opening a connection to a PLC that does not answer is cut
// short by the next Start (configurations overlap when the link is rebuilt).
TEST_F(DriverTest, ANewConfigurationCutsShortAStartStillConnecting) {
  plcsim::PlcSimulator silent;
  ASSERT_FALSE(silent.Start());
  plcsim::Fault noAnswer;
  noAnswer.kind = plcsim::FaultKind::NoAnswer;
  noAnswer.on = plcsim::FaultTarget::Connect;
  silent.SetFault(noAnswer);

  auto first = std::async(std::launch::async, [&] { return start(configJson({device("old", silent.port())})); });
  ASSERT_TRUE(silent.WaitFor([](const plcsim::Stats& s) { return s.connects >= 1; }, seconds(20)));

  auto took = timed([&] { ASSERT_FALSE(start(configJson({device("new", plc_.port())}))); });
  EXPECT_LT(took, kRestartBound) << took.count() << "ms";
  ASSERT_EQ(first.wait_for(kRestartBound), std::future_status::ready);
  EXPECT_FALSE(first.get());

  EXPECT_TRUE(app_.WaitPoints([](auto& p) {
    size_t n = 0;
    for (const auto& x : p) n += x.ID == "new";
    return n >= 3;
  }));
  EXPECT_TRUE(app_.PointsOf("old").empty());
  EXPECT_EQ(driver_->Connections().Size(), 1u);
  EXPECT_TRUE(driver_->Connections().Load(key(plc_.port())));
  ASSERT_EQ(driver_->Devices()->size(), 1u);
  EXPECT_EQ(driver_->Devices()->begin()->first.device, "new");
}

// A starter that refuses threads while `refuse` is set, as the system does
// when it runs out of them.
core::ThreadStarter refusing(std::atomic<bool>& refuse) {
  return [&refuse](std::function<void()> fn) {
    if (refuse.load()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(fn));
  };
}

// A configuration that cannot be used arrives while the driver polls: the
// manager gets the error and the running devices go on being polled.
TEST_F(DriverTest, ABrokenConfigurationLeavesTheRunningOneAlone) {
  ASSERT_FALSE(start(configJson({device("kept", plc_.port())})));
  ASSERT_TRUE(app_.WaitPoints([](auto& p) { return !p.empty(); }));
  const std::string textInterval = fmt::format(
      R"({{"id": "x", "device": {{"settings": {{"ip": "127.0.0.1", "port": {}, "interval": "fast"}}}}}})", plc_.port());
  for (const std::string& broken : {std::string("{not json"), configJson({textInterval})}) {
    SCOPED_TRACE(broken);
    EXPECT_TRUE(start(broken));
    const size_t before = pointsOf(app_, "kept");
    EXPECT_TRUE(app_.WaitPoints([&](const std::vector<entity::Point>& points) {
      return static_cast<size_t>(std::count_if(points.begin(), points.end(),
                                               [](const auto& p) { return p.ID == "kept"; })) >= before + 5;
    }));
  }
}

TEST_F(DriverTest, RefusedThreadsAreReportedAndTheNextStartWorks) {
  std::atomic<bool> refuse{true};
  driver_ = std::make_unique<S7Driver>([this] { return group_.load(); }, refusing(refuse));
  const std::string doc = configJson({device("d", plc_.port())});
  ASSERT_FALSE(start(doc));
  const std::string why = std::error_code(std::make_error_code(std::errc::resource_unavailable_try_again)).message();
  EXPECT_TRUE(sink_->Contains(fmt::format("初始化连接: 连接key:{} 创建连接线程失败:{}", key(plc_.port()), why)));
  const std::string noJob = fmt::format("配置读取数据任务: 设备=d 创建读取任务失败:创建任务线程失败:{}", why);
  EXPECT_TRUE(sink_->Contains(noJob));
  EXPECT_TRUE(app_.HasLog("error", noJob));
  EXPECT_EQ(driver_->Connections().Size(), 0u);

  // Nothing stayed counted: the restart does not wait for jobs that never ran.
  refuse = false;
  auto took = timed([&] { ASSERT_FALSE(start(doc)); });
  EXPECT_LT(took, kRestartBound) << took.count() << "ms";
  EXPECT_TRUE(app_.WaitPoints([](auto& p) { return !p.empty(); }));
  EXPECT_EQ(driver_->Connections().Size(), 1u);
}

}  // namespace
}  // namespace plc_driver::testing
