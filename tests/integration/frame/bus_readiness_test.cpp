// Kafka brokers stopped and started again under the real bus, watched the way
// the driver watches it: the bus gauge and /readyz must go down while the
// producer cannot deliver and come back once it can.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "child.h"
#include "sdk/mq/mq.h"
#include "sdk/runtime/diagnostics.h"
#include "sdk/runtime/metrics.h"
#include "sdk/runtime/observe.h"
#include "support/kafka_mock.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using frametest::WaitUntil;

constexpr int kBrokers = 2;

// The bus and its watch as NewApp sets them up, with the endpoint serving.
class WatchedBus {
 public:
  explicit WatchedBus(const std::string& bootstraps) {
    mq::Config cfg;
    cfg.Type = "kafka";
    cfg.Timeout = 1s;  // the bus time-out: deliveries fail after it
    cfg.Kafka.Brokers = {bootstraps};
    cfg.Kafka.Version = "2.8.0";
    auto bus = mq::NewMQ(cfg);
    EXPECT_TRUE(bus.ok()) << bus.error().Message();
    if (!bus.ok()) return;
    bus_ = *bus;
    metrics_->Link().SetStreamSource([] { return 7; });
    WatchBus(bus_.mq, metrics_);
    EXPECT_FALSE(server_.Listen("127.0.0.1", ""));
    serving_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~WatchedBus() {
    server_.Stop();
    if (serving_.joinable()) serving_.join();
    metrics_->Link().SetStreamSource(nullptr);
    if (bus_.clean) bus_.clean();
  }
  bool ok() const { return bus_.mq != nullptr && server_.Port() > 0; }

  core::Error Publish() { return bus_.mq->Publish(core::Context::Background(), {"data", "p", "t1", "d1"}, {'{', '}'}); }

  // /readyz as the operator sees it: status and body.
  std::pair<int, std::string> Ready() {
    httplib::Client http("127.0.0.1", server_.Port());
    auto r = http.Get("/readyz");
    return r ? std::pair{r->status, r->body} : std::pair{0, std::string()};
  }
  // The scraped value of the bus gauge.
  std::string Gauge() {
    httplib::Client http("127.0.0.1", server_.Port());
    auto r = http.Get("/metrics");
    if (!r) return "";
    const std::string key = "\ns7_driver_bus_connected ";
    auto at = r->body.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return r->body.substr(at, r->body.find('\n', at) - at);
  }

 private:
  mq::Bus bus_;
  std::shared_ptr<Metrics> metrics_ = std::make_shared<Metrics>();
  DiagnosticsServer server_{DiagnosticsSourcesOf(metrics_)};
  std::thread serving_;
};

TEST(KafkaReadiness, FollowsDeliveriesWhileBrokersStopAndReturn) {
  struct Case {
    const char* name;
    bool publishing;  // the driver keeps publishing through the outage
    const char* reason;
  };
  const Case cases[] = {
      // Each delivery report fails once the bus time-out has passed.
      {"publishing", true, R"("bus cannot deliver: kafka: delivery failed: )"},
      // Nothing is ever sent: the client's own view of its brokers decides,
      // and their return is noticed without a delivery.
      {"idle", false, R"("bus cannot deliver: kafka: no broker reachable")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::KafkaMockCluster cluster(kBrokers);
    ASSERT_TRUE(cluster.CreateTopic("data", 1));
    WatchedBus bus(cluster.bootstraps());
    ASSERT_TRUE(bus.ok());
    if (c.publishing) {
      ASSERT_FALSE(bus.Publish());
    }
    EXPECT_EQ(bus.Ready(), (std::pair<int, std::string>{200, R"({"ready":true,"reasons":[]})"}));
    EXPECT_EQ(bus.Gauge(), "1");

    cluster.SetBrokersUp(false);
    if (c.publishing) {
      EXPECT_TRUE(bus.Publish()) << "a delivery with every broker stopped";
    }
    EXPECT_TRUE(WaitUntil([&] {
      auto [status, body] = bus.Ready();
      return status == 503 && body.find(c.reason) != std::string::npos;
    })) << bus.Ready().second;
    EXPECT_EQ(bus.Gauge(), "0");
    cluster.SetBrokersUp(true);
    if (c.publishing) {
      EXPECT_TRUE(WaitUntil([&] { return !bus.Publish(); })) << "no delivery after the brokers' return";
    }
    EXPECT_TRUE(WaitUntil([&] { return bus.Ready().first == 200; })) << bus.Ready().second;
    EXPECT_EQ(bus.Ready().second, R"({"ready":true,"reasons":[]})");
    EXPECT_EQ(bus.Gauge(), "1");
  }
}

}  // namespace
}  // namespace runtime
