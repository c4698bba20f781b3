// A PLC that stops answering delays only the devices of its own connection:
// the poll workers are few and shared, so this is what the lanes and the cap
// on slow lanes are for.
#include <fmt/format.h>

#include <map>
#include <set>

#include "fixture.h"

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

// A new configuration whose one PLC never answers, with a long connect
// time-out: the other devices poll while that attempt is still under way.
TEST_F(DriverTest, ASilentPlcAtStartHoldsUpNoOtherDevice) {
  std::vector<std::unique_ptr<plcsim::PlcSimulator>> plcs;
  std::vector<std::string> devices;
  for (int e = 0; e < kEndpoints; ++e) {
    plcs.push_back(std::make_unique<plcsim::PlcSimulator>());
    ASSERT_FALSE(plcs.back()->Start());
    devices.push_back(
        fmt::format(R"({{"id": "e{}", "device": {{"settings": {{"ip": "127.0.0.1", "port": {}, "localTsap": "0101", )"
                    R"("remoteTsap": "0201", "interval": 1, "timeout": 25}}, "tags": [{}]}}}})",
                    e, plcs.back()->port(), tagJson("w", "INT", 0)));
  }
  plcs.front()->SetFault({.kind = plcsim::FaultKind::NoAnswer, .on = plcsim::FaultTarget::Any});
  ASSERT_FALSE(start(configJson(devices)));
  ASSERT_TRUE(app_.WaitPoints([&](const std::vector<entity::Point>& points) {
    std::set<std::string> seen;
    for (const auto& p : points) seen.insert(p.ID);
    return seen.size() == static_cast<size_t>(kEndpoints - 1);
  })) << "the nine answering PLCs' devices publish";
  // The silent PLC's attempt has not given up yet: nobody waited for it.
  EXPECT_FALSE(sink_->Contains(fmt::format("ip=127.0.0.1,localTsap=257,remoteTsap=513 客户端链接失败")));
  EXPECT_TRUE(app_.PointsOf("e0").empty());
  driver_.reset();  // aborts the pending attempt
  for (auto& p : plcs) p->Stop();
}

}  // namespace
}  // namespace plc_driver::testing
