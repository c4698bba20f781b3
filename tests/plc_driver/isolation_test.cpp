// A PLC that stops answering delays only the devices of its own connection:
// the poll workers are few and shared, so this is what the lanes and the cap
// on slow lanes are for.
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <set>

#include "fixture.h"
#include "support/silent_listener.h"

namespace plc_driver::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kEndpoints = 10;
constexpr int kDevicesPerEndpoint = 2;
constexpr int kHung = 1;  // 10% of the endpoints
constexpr double kInterval = 0.2;
constexpr auto kWindow = seconds(4);

std::string device(const std::string& id, uint16_t port) {
  return fmt::format(R"({{"id": "{}", "device": {{"settings": {{"ip": "127.0.0.1", "port": {}, "localTsap": "0101", )"
                     R"("remoteTsap": "0201", "interval": {}, "timeout": 2}}, "tags": [{}]}}}})",
                     id, port, kInterval, tagJson("w", "INT", 0));
}

// The PLC that hangs answers nothing at all (its connection attempts hang
// too), or accepts connections and leaves every read unanswered.
class IsolationTest : public DriverTest, public ::testing::WithParamInterface<plcsim::FaultTarget> {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    // Two workers, one of them for connections known to be slow: without
    // isolation the two devices of the hung PLC would hold both.
    driver_ = std::make_unique<S7Driver>(
        [] { return int64_t{15}; }, core::ThreadStarter{}, nullptr,
        [] { return scheduler::PoolOptions{.workers = 2, .slowWorkers = 1, .slowRun = milliseconds(500)}; });
    for (int i = 0; i < kEndpoints; ++i) {
      plcs_.push_back(std::make_unique<plcsim::PlcSimulator>());
      ASSERT_FALSE(plcs_.back()->Start());
    }
  }
  void TearDown() override {
    driver_.reset();
    for (auto& p : plcs_) p->Stop();
    DriverTest::TearDown();
  }
  std::vector<std::unique_ptr<plcsim::PlcSimulator>> plcs_;
};

TEST_P(IsolationTest, HungPlcsDelayOnlyTheirOwnDevices) {
  std::vector<std::string> devices;
  std::map<std::string, int> endpointOf;
  for (int e = 0; e < kEndpoints; ++e) {
    for (int d = 0; d < kDevicesPerEndpoint; ++d) {
      const std::string id = fmt::format("e{}d{}", e, d);
      devices.push_back(device(id, plcs_[static_cast<size_t>(e)]->port()));
      endpointOf[id] = e;
    }
  }
  ASSERT_FALSE(start(configJson(devices)));
  ASSERT_TRUE(app_.WaitPoints([&](const std::vector<entity::Point>& points) {
    std::set<std::string> seen;
    for (const auto& p : points) seen.insert(p.ID);
    return seen.size() == endpointOf.size();
  })) << "every device polled once while all PLCs answer";

  for (int e = 0; e < kHung; ++e) {
    plcs_[static_cast<size_t>(e)]->SetFault({.kind = plcsim::FaultKind::NoAnswer, .on = GetParam()});
  }
  // Let the hung PLCs' polls run into their time-out once, then count.
  std::this_thread::sleep_for(seconds(3));
  std::map<std::string, size_t> before;
  for (const auto& [id, e] : endpointOf) before[id] = app_.PointsOf(id).size();
  std::this_thread::sleep_for(kWindow);
  std::map<std::string, size_t> during;
  for (const auto& [id, e] : endpointOf) during[id] = app_.PointsOf(id).size() - before[id];

  const double periods = std::chrono::duration<double>(kWindow).count() / kInterval;
  for (const auto& [id, e] : endpointOf) {
    if (e < kHung) {
      EXPECT_EQ(during[id], 0u) << id << " polls a PLC that does not answer";
    } else {
      // Most periods delivered: a busy machine may cost a few, a hung
      // neighbour holding the workers costs nearly all.
      EXPECT_GE(static_cast<double>(during[id]), 0.6 * periods)
          << id << " got " << during[id] << " points in " << periods << " periods";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, IsolationTest,
                         ::testing::Values(plcsim::FaultTarget::Any, plcsim::FaultTarget::ReadWrite),
                         [](const auto& tested) {
                           return tested.param == plcsim::FaultTarget::Any ? std::string("NothingAnswered")
                                                                           : std::string("ReadsUnanswered");
                         });

using testsupport::SilentListener;

// Periods that passed without a point between the first and the last of
// `arrivals`, judged by the points' own times: jitter of a loaded machine
// moves a point within its period, a skipped poll leaves a period empty.
int64_t missedPeriods(const std::vector<std::chrono::steady_clock::time_point>& arrivals, milliseconds period) {
  const double span = std::chrono::duration<double>(arrivals.back() - arrivals.front()).count();
  const auto periods = static_cast<int64_t>(std::lround(span / std::chrono::duration<double>(period).count()));
  return periods + 1 - static_cast<int64_t>(arrivals.size());
}

// A new configuration with PLCs that never answer and a long connect
// time-out, listed ahead of the answering ones: every device of an answering
// PLC publishes within two periods of the Start and keeps its period, while
// the silent PLCs' attempts are still under way.
TEST_F(DriverTest, SilentPlcsAtStartHoldUpNoOtherDevice) {
  const scheduler::PoolOptions pool;  // the defaults, 16 poll workers
  struct Case {
    const char* name;
    size_t hung;       // simulated PLCs that answer nothing at all
    size_t listeners;  // ports that take connections and never read them
    size_t answering;
  };
  const std::vector<Case> cases = {
      {"one hung PLC among ten", 1, 0, 9},
      {"more silent PLCs than poll workers", 0, pool.workers + 4, 4},
  };
  constexpr auto kPeriod = milliseconds(1000);
  constexpr size_t kPoints = 6;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    driver_ =
        std::make_unique<S7Driver>([] { return int64_t{15}; }, core::ThreadStarter{}, nullptr, [pool] { return pool; });
    app_.Clear();
    std::vector<std::unique_ptr<plcsim::PlcSimulator>> plcs;
    std::vector<std::unique_ptr<SilentListener>> listeners;
    std::vector<std::string> devices;
    auto add = [&](const std::string& id, uint16_t port) {
      devices.push_back(
          fmt::format(R"({{"id": "{}", "device": {{"settings": {{"ip": "127.0.0.1", "port": {}, "localTsap": "0101", )"
                      R"("remoteTsap": "0201", "interval": {}, "timeout": 25}}, "tags": [{}]}}}})",
                      id, port, std::chrono::duration<double>(kPeriod).count(), tagJson("w", "INT", 0)));
    };
    for (size_t i = 0; i < c.listeners; ++i) {
      listeners.push_back(std::make_unique<SilentListener>());
      add(fmt::format("silent{}", i), listeners.back()->port());
    }
    for (size_t i = 0; i < c.hung + c.answering; ++i) {
      plcs.push_back(std::make_unique<plcsim::PlcSimulator>());
      ASSERT_FALSE(plcs.back()->Start());
      if (i < c.hung) plcs.back()->SetFault({.kind = plcsim::FaultKind::NoAnswer, .on = plcsim::FaultTarget::Any});
      add(fmt::format("{}{}", i < c.hung ? "hung" : "ok", i), plcs.back()->port());
    }
    auto answering = [&](auto each) {
      for (size_t i = c.hung; i < plcs.size(); ++i) each(fmt::format("ok{}", i), *plcs[i]);
    };

    const auto started = std::chrono::steady_clock::now();
    ASSERT_FALSE(start(configJson(devices)));
    EXPECT_TRUE(app_.WaitPoints([&](const std::vector<entity::Point>& points) {
      std::map<std::string, size_t> count;
      for (const auto& p : points) ++count[p.ID];
      bool all = true;
      answering([&](const std::string& id, auto&) { all = all && count[id] >= kPoints; });
      return all;
    })) << "every answering PLC's device publishes";
    // Nobody waited for the silent PLCs' attempts: none has given up yet.
    EXPECT_FALSE(sink_->Contains("客户端链接失败"));
    for (const auto& p : app_.Points()) EXPECT_EQ(p.ID.rfind("ok", 0), 0u) << p.ID << " published";

    driver_.reset();  // ends the polls and the pending attempts
    answering([&](const std::string& id, plcsim::PlcSimulator& plc) {
      const auto arrivals = app_.ArrivalsOf(id);
      ASSERT_FALSE(arrivals.empty()) << id << " published nothing";
      const auto first = std::chrono::duration_cast<milliseconds>(arrivals.front() - started);
      EXPECT_LE(first, 2 * kPeriod) << id << "'s first point, after the Start";
      // One period may go to a loaded machine; a device held up by the
      // silent PLCs misses every period until their time-out.
      EXPECT_LE(missedPeriods(arrivals, kPeriod), 1) << id << " published " << arrivals.size() << " points";
      // Every read the PLC answered made a point (the last may have been
      // cut short by the stop).
      const uint64_t reads = plc.GetStats().read;
      EXPECT_GE(reads, arrivals.size()) << id;
      EXPECT_LE(reads, arrivals.size() + 1) << id;
    });
    for (auto& p : plcs) p->Stop();
  }
}

}  // namespace
}  // namespace plc_driver::testing
