// Publication through the store and forward: a warning or recovery the bus
// refuses is kept, the publisher hears of no failure, and the same bytes on
// the same topic go out once the bus takes messages again.
#include <thread>

#include "fixture.h"
#include "sdk/entity/warn.h"
#include "sdk/forward/forwarder.h"
#include "sdk/runtime/publication/forwarding.h"
#include "support/brokers.h"

namespace runtime::testing {
namespace {

using namespace std::chrono_literals;

class ForwardingTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    cfg.MQ.Buffer.Enable = true;
    cfg.MQ.Buffer.Dir = (dir.path() / "buf").string();
    cfg.MQ.Buffer.MaxBytes = 1 << 20;
    cfg.MQ.Buffer.MaxAge = 1h;
    cfg.MQ.Buffer.ReplayRate = 100;
    StartForwarding(app_);
    ASSERT_TRUE(app_.forwarder);
  }
  void TearDown() override { StopForwarding(app_); }

  // The messages the bus took on `topic` since `from` (its earlier attempts
  // are recorded too, refused).
  std::vector<Published> takenSince(size_t from, const std::string& head) {
    auto all = bus->Messages();
    std::vector<Published> out;
    for (size_t i = from; i < all.size(); ++i) {
      if (!all[i].topic.empty() && all[i].topic[0] == head) out.push_back(all[i]);
    }
    return out;
  }

  testsupport::TempDir dir{"forwarding"};
};

TEST_F(ForwardingTest, ARefusedWarningAndRecoveryAreKeptThenSentAsTheyWere) {
  bus->FailWith(core::New("broker down"));
  entity::Warn w;
  w.ID = "w1";
  w.TableId = "t1";
  w.TableDataId = "d1";
  w.Time = std::chrono::system_clock::time_point(std::chrono::seconds(1797249600));
  ASSERT_FALSE(app_.WriteWarning(core::Context(), w));
  entity::WarnRecovery r;
  r.ID = {"w1"};
  r.Data.Time = std::chrono::system_clock::time_point(std::chrono::seconds(1797249660));
  ASSERT_FALSE(app_.WriteWarningRecovery(core::Context(), "t1", "d1", r));
  const auto refused = bus->Messages();
  ASSERT_GE(refused.size(), 1u);
  const Published warning = refused.front();
  EXPECT_EQ(warning.topic, (std::vector<std::string>{"warningStorage", "p", "t1", "d1"}));
  EXPECT_EQ(app_.forwarder->counters().messages, 2u);
  EXPECT_EQ(app_.forwarder->counters().kept, 2u);

  // Back: the probe of the oldest finds it, the rest follows.
  const size_t before = bus->Messages().size();
  bus->FailWith({});
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (app_.forwarder->counters().messages > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(app_.forwarder->counters().messages, 0u);
  const auto warnings = takenSince(before, "warningStorage");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].topic, warning.topic);
  EXPECT_EQ(warnings[0].payload, warning.payload);
  const auto recoveries = takenSince(before, "warningUpdate");
  ASSERT_EQ(recoveries.size(), 1u);
  EXPECT_EQ(recoveries[0].topic, (std::vector<std::string>{"warningUpdate", "p", "t1", "d1"}));
  EXPECT_EQ(recoveries[0].payload,
            R"({"id":["w1"],"data":{"recoveryTime":"2026-12-14T12:01:00Z","recoveryFields":null}})");
  EXPECT_EQ(app_.forwarder->counters().replayed, 2u);
}

}  // namespace
}  // namespace runtime::testing
