// What the polls put on the status page's board: tag values only while a
// page watches the device, and a lost PLC's error with its advice.
#include <thread>

#include "fixture.h"
#include "sdk/core/format.h"

namespace plc_driver::testing {
namespace {

using runtime::status::SteadyClock;
using namespace std::chrono_literals;

constexpr uint8_t kV = plcsim::area::kDB;
constexpr uint16_t kVdb = plcsim::Memory::kVMemoryDB;

class PollStatusTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    app_.UseMetrics(&metrics_);
    app_.UseStatusBoard(&board_);
  }
  void TearDown() override {
    driver_.reset();  // before the board and metrics the jobs report into
    DriverTest::TearDown();
  }
  // Keeps the device watched while waiting (generously) for `pred` over its view.
  bool waitView(const std::string& device, const std::function<bool(const runtime::status::DeviceView&)>& pred) {
    for (int i = 0; i < 2000; ++i) {
      auto d = board_.Watch("tb", device, SteadyClock::now());
      if (d && pred(d->View(SteadyClock::now()))) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  runtime::Metrics metrics_;
  runtime::status::Board board_;
};

TEST_F(PollStatusTest, AWatchedDeviceShowsItsTagsValuesAsTheyChange) {
  ASSERT_FALSE(plc_.WriteBytes(kV, kVdb, 0, std::vector<uint8_t>{0, 11, 0x02}));
  const std::string tags = tagJson("level", "INT", 0) + "," + tagJson("run", "BOOL", 2, 1);
  ASSERT_FALSE(start(configJson({deviceJson("pump", plc_.port(), tags)})));
  auto raw = [](const runtime::status::DeviceView& v, size_t i) {
    return i < v.tags.size() ? v.tags[i].raw : core::Value();
  };
  std::string last;
  ASSERT_TRUE(waitView("pump", [&](const auto& v) {
    last = std::to_string(v.tags.size()) + " tags";
    for (const auto& t : v.tags) last += " " + t.raw.type_name() + ":" + core::FormatV(t.raw) + "/" + t.failure;
    return raw(v, 0) == core::Value(int16_t{11}) && raw(v, 1) == core::Value(int64_t{1});  // bits decode as 0 or 1
  })) << last;
  ASSERT_FALSE(plc_.WriteBytes(kV, kVdb, 0, std::vector<uint8_t>{0, 12}));
  ASSERT_TRUE(waitView("pump", [&](const auto& v) { return raw(v, 0) == core::Value(int16_t{12}); }));

  auto v = board_.Watch("tb", "pump", SteadyClock::now())->View(SteadyClock::now());
  EXPECT_EQ(v.info.address, "127.0.0.1:" + std::to_string(plc_.port()));
  EXPECT_EQ(v.info.intervalMs, 50);
  ASSERT_EQ(v.info.tags.size(), 2u);
  EXPECT_EQ(v.info.tags[0].id, "level");
  EXPECT_EQ(v.info.tags[0].address, "VW0");
  EXPECT_EQ(v.info.tags[0].type, "INT");
  EXPECT_EQ(v.info.tags[1].address, "V2.1");
  // Both values in the ring, oldest first.
  const auto& t = v.tags[0];
  std::vector<double> seen;
  for (size_t k = 0; k < t.count; ++k)
    seen.push_back(t.history[(t.next + runtime::status::kHistory - t.count + k) % runtime::status::kHistory]);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 11);
  EXPECT_EQ(seen.back(), 12);
  EXPECT_GT(v.pollsLastMinute, 0u);
  EXPECT_TRUE(v.counters.up);
  EXPECT_EQ(v.error, "");
}

TEST_F(PollStatusTest, AnUnwatchedDeviceRecordsNoValues) {
  ASSERT_FALSE(start(configJson({deviceJson("pump", plc_.port(), tagJson("level", "INT", 0))})));
  ASSERT_TRUE(app_.WaitPoints([](const auto& p) { return p.size() >= 3; }));
  auto d = board_.Devices().at(0);
  // A watch begins now: any samples present at once were recorded before it.
  // Only a view that no poll began in between is a fair look.
  bool looked = false;
  for (int i = 0; i < 50 && !looked; ++i) {
    const uint64_t before =
        metrics_.Device("tb", "pump")->Read().succeeded + metrics_.Device("tb", "pump")->Read().failed;
    const auto now = SteadyClock::now();
    auto w = board_.Watch("tb", "pump", now);
    ASSERT_EQ(w, d);
    auto v = w->View(now);
    const uint64_t after =
        metrics_.Device("tb", "pump")->Read().succeeded + metrics_.Device("tb", "pump")->Read().failed;
    if (after != before) continue;
    looked = true;
    EXPECT_TRUE(v.tags.empty()) << "values were recorded while nobody watched";
    EXPECT_GE(v.pollsLastMinute, 3u);
  }
  EXPECT_TRUE(looked);
}

TEST_F(PollStatusTest, ALostPlcShowsItsErrorWithAdvice) {
  ASSERT_FALSE(start(configJson({deviceJson("pump", plc_.port(), tagJson("level", "INT", 0))})));
  ASSERT_TRUE(waitView("pump", [](const auto& v) { return v.counters.up && v.counters.succeeded > 0; }));
  plc_.Stop();
  ASSERT_TRUE(waitView("pump", [](const auto& v) { return !v.counters.up && !v.error.empty(); }));
  auto v = board_.Watch("tb", "pump", SteadyClock::now())->View(SteadyClock::now());
  EXPECT_FALSE(v.advice.empty()) << v.error;
  EXPECT_GT(v.errorAt, 0);
}

}  // namespace
}  // namespace plc_driver::testing
