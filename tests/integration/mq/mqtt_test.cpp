#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "integration/mq/waiter.h"
#include "sdk/mq/mq.h"
#include "sdk/mq/mqtt.h"
#include "support/brokers.h"

namespace {

using namespace std::chrono_literals;
using mqtest::bytes;
using testsupport::Mosquitto;

mq::MqttConfig mqttConfig(const Mosquitto& broker) {
  mq::MqttConfig cfg;
  cfg.Host = broker.host();
  cfg.Port = broker.port();
  cfg.KeepAlive = 60;
  cfg.ConnectTimeout = 5;
  cfg.ProtocolVersion = 4;
  return cfg;
}

// Runs mosquitto_sub for one message while `publish` is retried, since the
// tool's subscription becomes active at a moment we cannot observe.
std::string receiveOneWhile(const Mosquitto& broker, const std::string& filter, const std::function<void()>& publish) {
  std::atomic<bool> done{false};
  testsupport::CommandResult res;
  std::thread sub([&] {
    res = testsupport::Run({"mosquitto_sub", "-h", broker.host(), "-p", std::to_string(broker.port()), "-t", filter,
                            "-C", "1", "-W", "60", "-F", "%t|%q|%r|%p"});
    done = true;
  });
  while (!done) {
    publish();
    std::this_thread::sleep_for(100ms);
  }
  sub.join();
  return res.output;
}

class MqttBus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Start());
    mq::Config cfg;
    cfg.Type = "mqtt";
    cfg.MQTT = mqttConfig(broker_);
    auto bus = mq::NewMQ(cfg);
    ASSERT_TRUE(bus.ok()) << bus.error().Message();
    bus_ = *bus;
  }
  void TearDown() override {
    if (bus_.clean) bus_.clean();
  }

  Mosquitto broker_;
  mq::Bus bus_;
  core::Context ctx_;
};

TEST_F(MqttBus, PublishesOnTheJoinedTopicWithQos0NotRetained) {
  std::string got = receiveOneWhile(broker_, "data/#", [&] {
    ASSERT_FALSE(bus_.mq->Publish(ctx_, {"data", "p", "t", "d"}, bytes(R"({"v":1})")));
  });
  EXPECT_EQ(got, "data/p/t/d|0|0|{\"v\":1}\n");
}

TEST_F(MqttBus, ConsumeDeliversWildcardMatchesSplitAndStopsAfterUnsubscription) {
  mqtest::Inbox inbox;
  ASSERT_FALSE(bus_.mq->Consume(ctx_, {"a", "+", "c", "#"}, 2, inbox.handler()));
  auto pub = [&](const std::string& topic, const std::string& msg) {
    auto r = testsupport::Run(
        {"mosquitto_pub", "-h", broker_.host(), "-p", std::to_string(broker_.port()), "-t", topic, "-m", msg});
    ASSERT_EQ(r.status, 0) << r.output;
  };
  pub("a/x/c", "no match");  // "#" also matches the parent level: this one arrives
  pub("a/b/c/d", "hello");
  pub("z/b/c/d", "other");
  ASSERT_TRUE(inbox.WaitCount(2));
  auto items = inbox.Items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].topic, "a/x/c");
  EXPECT_EQ(items[1].topic, "a/b/c/d");
  EXPECT_EQ(items[1].parts, (std::vector<std::string>{"a", "b/c/d"}));
  EXPECT_EQ(items[1].payload, "hello");

  ASSERT_FALSE(bus_.mq->UnSubscription(ctx_, {"a", "+", "c", "#"}));
  // A second subscription acts as a marker: the broker keeps order per client,
  // so once the marker arrives the unsubscribed message would have too.
  mqtest::Inbox marker;
  ASSERT_FALSE(bus_.mq->Consume(ctx_, {"marker"}, -1, marker.handler()));
  pub("a/b/c/d", "after");
  pub("marker", "m");
  ASSERT_TRUE(marker.WaitCount(1));
  EXPECT_EQ(inbox.Items().size(), 2u);
}

// Publications are not waited for one by one, so a burst from many threads
// must still stay within what the client library holds (it refuses the rest).
TEST_F(MqttBus, ABurstBeyondTheLibrarysBufferIsPublishedWhole) {
  mqtest::Inbox inbox;
  ASSERT_FALSE(bus_.mq->Consume(ctx_, {"burst", "#"}, -1, inbox.handler()));
  constexpr int kThreads = 8, kEach = 1000;
  std::atomic<int> failed{0};
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t) {
    publishers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (bus_.mq->Publish(ctx_, {"burst", std::to_string(t)}, bytes(std::string(512, 'x')))) ++failed;
      }
    });
  }
  for (auto& p : publishers) p.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE(inbox.WaitCount(kThreads * kEach)) << inbox.Items().size() << " of " << kThreads * kEach << " arrived";
}

TEST_F(MqttBus, ReconnectsAfterBrokerRestartAndRunsListenersThatResubscribe) {
  auto events = std::make_shared<mqtest::Events>();
  mqtest::Inbox inbox;
  // The clean session drops subscriptions: restoring them is the listener's job,
  // and it waits for the broker's reply from inside the connection event.
  events->onConnect = [&inbox](mq::MQ& bus) {
    return bus.Consume(core::Context(), {"back", "#"}, -1, inbox.handler());
  };
  bus_.mq->AddCallback(events);
  EXPECT_EQ(events->connects(), 0);  // the first connection happened before registration

  ASSERT_TRUE(broker_.Restart());
  ASSERT_TRUE(events->WaitFor(1, 1, 120s)) << "connects " << events->connects() << " losts " << events->losts();

  // The listener counts the connection only after its subscription was confirmed.
  auto r = testsupport::Run(
      {"mosquitto_pub", "-h", broker_.host(), "-p", std::to_string(broker_.port()), "-t", "back/again", "-m", "x"});
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(inbox.WaitCount(1));
  EXPECT_EQ(inbox.Items().front().topic, "back/again");

  std::string seen = receiveOneWhile(broker_, "after/#", [&] {
    ASSERT_FALSE(bus_.mq->Publish(ctx_, {"after", "restart"}, bytes("ok")));
  });
  EXPECT_EQ(seen, "after/restart|0|0|ok\n");
}

TEST_F(MqttBus, PublishingWhileTheBrokerIsDownReportsAnError) {
  auto events = std::make_shared<mqtest::Events>();
  bus_.mq->AddCallback(events);
  broker_.Stop();
  ASSERT_TRUE(events->WaitFor(0, 1, 120s));
  EXPECT_TRUE(bus_.mq->Publish(ctx_, {"data", "p", "t", "d"}, bytes("lost")));
}

TEST(MqttBusDeathTest, AConnectListenerFailingAfterReconnectionEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Started inside the child and tied to it, so the exit also ends it.
        Mosquitto broker(true);
        if (!broker.Start()) std::exit(3);
        auto bus = mq::NewMQTTClient(mqttConfig(broker));
        if (!bus.ok()) std::exit(4);
        auto events = std::make_shared<mqtest::Events>();
        events->onConnect = [](mq::MQ&) { return core::New("cannot resubscribe"); };
        bus->mq->AddCallback(events);
        if (!broker.Restart()) std::exit(5);
        events->WaitFor(1, 1, 120s);
        // The listener is counted before the bus sees its error: give the bus
        // time to end the process before declaring that it did not.
        std::this_thread::sleep_for(30s);
        std::exit(6);
      },
      ::testing::ExitedWithCode(1), "connect callback err, cannot resubscribe");
}

TEST(MqttBusConnect, FirstConnectionFailureIsReturned) {
  mq::MqttConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = testsupport::FreePort();
  cfg.KeepAlive = 60;
  cfg.ConnectTimeout = 3;
  cfg.ProtocolVersion = 4;
  auto bus = mq::NewMQTTClient(cfg);
  ASSERT_FALSE(bus.ok());
  EXPECT_FALSE(bus.error().Message().empty());
  EXPECT_EQ(mq::DNS(cfg), "tcp://127.0.0.1:" + std::to_string(cfg.Port));
}

}  // namespace

namespace {

TEST(MqttBusVersions, BothProtocolVersionsConnectAndPublish) {
  Mosquitto broker;
  ASSERT_TRUE(broker.Start());
  for (uint64_t version : {3u, 4u}) {
    auto cfg = mqttConfig(broker);
    cfg.ProtocolVersion = version;
    auto bus = mq::NewMQTTClient(cfg);
    ASSERT_TRUE(bus.ok()) << "version " << version << ": " << bus.error().Message();
    std::string got = receiveOneWhile(broker, "v/#", [&] {
      ASSERT_FALSE(bus->mq->Publish(core::Context(), {"v", std::to_string(version)}, bytes("x")));
    });
    EXPECT_EQ(got, "v/" + std::to_string(version) + "|0|0|x\n");
    bus->clean();
  }
}

}  // namespace
