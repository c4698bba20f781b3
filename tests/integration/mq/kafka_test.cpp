/*
 * Runs the Kafka bus against an in-process mock cluster and checks publishing, partition choice,
 * consuming and closing. Published records are read back with kcat, so a mistake shared by the
 * bus's own sending and receiving code cannot hide. Most tests get their bus from the fixture,
 * which cleans it up before the cluster goes away; those about closing or failed creation make the
 * client themselves. Topics are created before they are used, mostly with one partition, because
 * the checks by position rely on records coming back in the order they were sent.
 */
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <zlib.h>

#include <map>
#include <sstream>

#include "integration/mq/waiter.h"
#include "sdk/mq/kafka.h"
#include "sdk/mq/mq.h"
#include "support/brokers.h"

namespace {

using namespace std::chrono_literals;
using mqtest::bytes;

// An in-process Kafka cluster speaking the real protocol on loopback.
class MockCluster {
 public:
  MockCluster() {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    cluster_ = rd_kafka_mock_cluster_new(rk_, 1);
    bootstraps_ = rd_kafka_mock_cluster_bootstraps(cluster_);
  }
  ~MockCluster() {
    // Destroyed before the handle it was created on.
    rd_kafka_mock_cluster_destroy(cluster_);
    rd_kafka_destroy(rk_);
  }
  void CreateTopic(const std::string& name, int partitions) {
    // A failed ASSERT returns from this method only; the calling test is marked as failed but goes
    // on. The replication factor is 1 because there is a single broker.
    ASSERT_EQ(rd_kafka_mock_topic_create(cluster_, name.c_str(), partitions, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  }
  const std::string& bootstraps() const { return bootstraps_; }
  // Mock brokers are numbered from 1, so this takes the only one down and with it the whole
  // cluster.
  void BrokerDown() { rd_kafka_mock_broker_set_down(cluster_, 1); }

 private:
  rd_kafka_t* rk_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
  std::string bootstraps_;
};

// One line of kcat output, split into its fields.
struct Record {
  std::string key;
  int partition;
  std::string value;
};

// Reads a whole topic with kcat, an independent client.
std::vector<Record> readTopic(const std::string& bootstraps, const std::string& topic) {
  // kcat starts at the oldest record and exits at the end of the topic, so the result is complete
  // for what was published before the call. The doubled backslash leaves the newline escape for
  // kcat to expand.
  auto r = testsupport::Run(
      {"kcat", "-b", bootstraps, "-C", "-t", topic, "-o", "beginning", "-e", "-q", "-f", "%k|%p|%s\\n"});
  std::vector<Record> out;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first two bars: "p1/t1/d1|0|point" gives that key, partition 0 and "point". A
    // value may hold further bars, a key may not, and neither may hold a line break.
    auto a = line.find('|');
    auto b = line.find('|', a + 1);
    // A line without two bars is no record and is skipped, so callers should check the record
    // count too.
    if (a == std::string::npos || b == std::string::npos) continue;
    out.push_back({line.substr(0, a), std::stoi(line.substr(a + 1, b - a - 1)), line.substr(b + 1)});
  }
  return out;
}

class KafkaBus : public ::testing::Test {
 protected:
  // A failure is recorded without ending the test and an empty Bus is returned, so callers have to
  // assert bus.mq before they use it. Opened buses are remembered for TearDown.
  mq::Bus open(const std::string& balancer = "", const std::string& group = "g1") {
    mq::KafkaConfig cfg;
    cfg.Brokers = {cluster_.bootstraps()};
    cfg.Version = "2.8.0";
    cfg.GroupID = group;
    cfg.ClientID = "s7-test";
    cfg.Balancer = balancer;
    auto bus = mq::NewKafkaClient(cfg);
    EXPECT_TRUE(bus.ok()) << bus.error().Message();
    if (bus.ok()) opened_.push_back(*bus);
    return bus.ok() ? *bus : mq::Bus{};
  }
  void TearDown() override {
    for (auto& b : opened_) b.clean();
  }

  // Declared first and so destroyed last: the brokers are still there while the buses are cleaned
  // and released.
  MockCluster cluster_;
  std::vector<mq::Bus> opened_;
  core::Context ctx_;
};

TEST_F(KafkaBus, PublishesFirstSegmentAsTopicAndTheRestAsKey) {
  cluster_.CreateTopic("data", 1);
  cluster_.CreateTopic("logs", 1);
  auto bus = open();
  ASSERT_TRUE(bus.mq);
  // An Error tests true when something went wrong, so ASSERT_FALSE here means the publish
  // succeeded.
  ASSERT_FALSE(bus.mq->Publish(ctx_, {"data", "p1", "t1", "d1"}, bytes("point")));
  ASSERT_FALSE(bus.mq->Publish(ctx_, {"data"}, bytes("single")));
  ASSERT_FALSE(bus.mq->Publish(ctx_, {"logs", "x"}, bytes("log")));

  auto data = readTopic(cluster_.bootstraps(), "data");
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].key, "p1/t1/d1");
  EXPECT_EQ(data[0].value, "point");
  // With a single segment nothing is left for the key, so the topic name itself is used.
  EXPECT_EQ(data[1].key, "data");
  EXPECT_EQ(data[1].value, "single");
  auto logs = readTopic(cluster_.bootstraps(), "logs");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].key, "x");
}

TEST_F(KafkaBus, RejectsEmptyTopicsAndUseAfterClean) {
  auto bus = open();
  ASSERT_TRUE(bus.mq);
  EXPECT_EQ(bus.mq->Publish(ctx_, {}, bytes("x")).Message(), "topic为空");
  EXPECT_EQ(bus.mq->Consume(ctx_, {}, -1, [](auto&, auto&, auto&) {}).Message(), "topic为空");
  EXPECT_EQ(bus.mq->UnSubscription(ctx_, {}).Message(), "topic为空");
  // Unsubscribing from a topic that was never consumed is not an error.
  EXPECT_FALSE(bus.mq->UnSubscription(ctx_, {"data"}));
  bus.clean();
  EXPECT_EQ(bus.mq->Publish(ctx_, {"data", "k"}, bytes("x")).Message(), "客户端为空");
  // Already cleaned above, so it is taken off the list TearDown goes through.
  opened_.clear();
}

// Collects the outcomes of background sends.
class Outcomes {
 public:
  // The callback holds a pointer to this object, which must therefore outlive every send it was
  // given to. A success is stored as an empty string.
  mq::MQ::Sent sink() {
    return [this](const core::Error& err) {
      std::lock_guard lock(mu_);
      errors_.push_back(err ? err.Message() : "");
      cv_.notify_all();
    };
  }
  // Returns as soon as at least n outcomes are in; a surplus shows only in the size of errors().
  bool WaitCount(size_t n, std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return errors_.size() >= n; });
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> errors_;
};

TEST_F(KafkaBus, BackgroundSendsReportEveryOutcomeOnceEvenWhenClosedUndelivered) {
  cluster_.CreateTopic("logs", 1);
  mq::KafkaConfig cfg;
  cfg.Brokers = {cluster_.bootstraps()};
  cfg.DeliveryTimeout = 30s;  // longer than the close waits: the close must report them itself
  auto opened = mq::NewKafkaClient(cfg);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  mq::Bus bus = *opened;

  Outcomes delivered;
  for (int i = 0; i < 20; ++i) bus.mq->PublishInBackground(ctx_, {"logs", "k"}, bytes("m" + std::to_string(i)), delivered.sink());
  ASSERT_TRUE(delivered.WaitCount(20));
  // Comparing the whole vector shows both that all twenty succeeded and that none was reported
  // twice.
  EXPECT_EQ(delivered.errors(), std::vector<std::string>(20, ""));
  auto logs = readTopic(cluster_.bootstraps(), "logs");
  ASSERT_EQ(logs.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(logs[i].value, "m" + std::to_string(i));

  // From here on nothing can be delivered, so the next five sends are still pending when the bus
  // is closed.
  cluster_.BrokerDown();
  Outcomes stranded;
  for (int i = 0; i < 5; ++i) bus.mq->PublishInBackground(ctx_, {"logs", "k"}, bytes("lost"), stranded.sink());
  bus.clean();
  // The bound is far below the 30 s delivery timeout: the reports have to come from the close, not
  // from messages that expire later.
  ASSERT_TRUE(stranded.WaitCount(5, 1s)) << "reports after the close: " << stranded.errors().size();
  for (const auto& e : stranded.errors()) EXPECT_EQ(e.rfind("发送消息错误:", 0), 0u) << e;

  Outcomes closed;
  // A send after the close still reports through its callback, so a caller counting outcomes is
  // never left waiting.
  bus.mq->PublishInBackground(ctx_, {"logs", "k"}, bytes("late"), closed.sink());
  ASSERT_TRUE(closed.WaitCount(1, 1s));
  EXPECT_EQ(closed.errors(), std::vector<std::string>{"客户端为空"});
  // Checked again at the end: the stranded messages were reported once and not a second time
  // later.
  EXPECT_EQ(stranded.errors().size(), 5u);
}

TEST(KafkaBusConnect, UnreachableBrokersFailCreation) {
  mq::KafkaConfig cfg;
  // Nothing is expected to listen on a free port, so creation itself must contact a broker and
  // fail, instead of leaving the error to the first publish.
  cfg.Brokers = {"127.0.0.1:" + std::to_string(testsupport::FreePort())};
  auto bus = mq::NewKafkaClient(cfg);
  ASSERT_FALSE(bus.ok());
  EXPECT_EQ(bus.error().Message().rfind("创建kafka客户端错误:", 0), 0u) << bus.error().Message();
}

// FNV-1a in 32 bits: xor first, then multiply, with the product wrapping around. The bytes are
// read as unsigned, since sign extension would change the hash of non-ASCII keys.
uint32_t fnv(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

TEST_F(KafkaBus, EachBalancerChoosesItsPartition) {
  constexpr int kPartitions = 5;
  struct Case {
    std::string balancer;
    // The expected partition from the record's key and from its position in the order of sending;
    // a balancer uses one or the other.
    std::function<int(const std::string& key, int index)> want;
  };
  // Murmur2Balancer is expected to ignore the key and take turns: message 7 goes to partition 7 %
  // 5 = 2. The others depend on the key alone.
  const std::vector<Case> cases = {
      {"Hash",
       [](const std::string& k, int) {
         // Hash reads the value as signed and drops the sign of the remainder, while ReferenceHash
         // clears the top bit first. They differ for large hashes: 0xffffffff is -1 and gives
         // partition 1 here, but 0x7fffffff % 5 = 2 there.
         int64_t p = static_cast<int64_t>(static_cast<int32_t>(fnv(k))) % kPartitions;
         return static_cast<int>(p < 0 ? -p : p);
       }},
      {"CRC32Balancer",
       [](const std::string& k, int) {
         return static_cast<int>(::crc32(0, reinterpret_cast<const Bytef*>(k.data()), k.size()) % kPartitions);
       }},
      {"ReferenceHash",
       [](const std::string& k, int) { return static_cast<int>((fnv(k) & 0x7fffffff) % kPartitions); }},
      {"Murmur2Balancer", [](const std::string&, int i) { return i % kPartitions; }},
  };
  for (const auto& c : cases) {
    std::string topic = "bal-" + c.balancer;
    cluster_.CreateTopic(topic, kPartitions);
    // A new bus for each balancer, so the turn-taking one starts counting at partition 0.
    auto bus = open(c.balancer);
    ASSERT_TRUE(bus.mq);
    std::map<std::string, int> index;
    for (int i = 0; i < 12; ++i) {
      std::string dev = "d" + std::to_string(i * 7919);
      // Stored under the Kafka key, the path without its topic. Records from several partitions
      // come back in no fixed order, so the key is what leads back to the send index.
      index["p/t/" + dev] = i;
      ASSERT_FALSE(bus.mq->Publish(ctx_, {topic, "p", "t", dev}, bytes(std::to_string(i))));
    }
    auto records = readTopic(cluster_.bootstraps(), topic);
    ASSERT_EQ(records.size(), 12u) << c.balancer;
    std::set<int> used;
    for (const auto& r : records) {
      EXPECT_EQ(r.partition, c.want(r.key, index.at(r.key))) << c.balancer << " key " << r.key;
      used.insert(r.partition);
    }
    // Guards against a run in which all keys land in one partition and the comparison proves
    // little.
    EXPECT_GT(used.size(), 1u) << c.balancer;
  }
}

TEST_F(KafkaBus, ConsumerGroupDeliversFilteredMessagesSplit) {
  cluster_.CreateTopic("data", 1);
  auto bus = open();
  ASSERT_TRUE(bus.mq);
  // Published before anyone subscribes: a group without earlier offsets has to start at the oldest
  // record for these to arrive.
  ASSERT_FALSE(bus.mq->Publish(ctx_, {"data", "p1", "t1", "d1"}, bytes("one")));
  ASSERT_FALSE(bus.mq->Publish(ctx_, {"data", "p1", "t2", "d1"}, bytes("filtered")));
  ASSERT_FALSE(bus.mq->Publish(ctx_, {"data", "p2", "t1", "d9"}, bytes("two")));

  mqtest::Inbox all, two;
  std::function<void()> cancel;
  core::Context sub = core::WithCancel(ctx_, &cancel);
  // Cancels the subscription on every way out of the test, a failed assertion included, while the
  // inbox still exists.
  core::CancelGuard guard(cancel);
  // "+" matches exactly one segment and "#" the rest, so p1/t2/d1 is dropped for its t2. With -1
  // the topic is split at every slash.
  ASSERT_FALSE(bus.mq->Consume(sub, {"data", "+", "t1", "#"}, -1, all.handler()));
  ASSERT_TRUE(all.WaitCount(2, 120s));
  auto items = all.Items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].topic, "data/p1/t1/d1");
  EXPECT_EQ(items[0].parts, (std::vector<std::string>{"data", "p1", "t1", "d1"}));
  EXPECT_EQ(items[0].payload, "one");
  EXPECT_EQ(items[1].topic, "data/p2/t1/d9");
  EXPECT_EQ(items[1].payload, "two");

  // Another group sees the same messages; splitN 2 keeps the rest whole.
  auto other = open("", "g2");
  ASSERT_TRUE(other.mq);
  ASSERT_FALSE(other.mq->Consume(ctx_, {"data", "#"}, 2, two.handler()));
  // Three messages, because this filter also lets through the one the first subscription dropped;
  // it is the second in order.
  ASSERT_TRUE(two.WaitCount(3, 120s));
  EXPECT_EQ(two.Items()[1].parts, (std::vector<std::string>{"data", "p1/t2/d1"}));
}

TEST_F(KafkaBus, EndingASubscriptionRunsLostThenConnectListeners) {
  cluster_.CreateTopic("data", 1);
  auto bus = open();
  ASSERT_TRUE(bus.mq);
  auto events = std::make_shared<mqtest::Events>();
  mqtest::Inbox again;
  // The listener subscribes anew, as a subscriber restoring its subscription would.
  events->onConnect = [&again](mq::MQ& b) { return b.Consume(core::Context(), {"data", "#"}, -1, again.handler()); };
  bus.mq->AddCallback(events);

  mqtest::Inbox first;
  std::function<void()> cancel;
  core::Context sub = core::WithCancel(ctx_, &cancel);
  ASSERT_FALSE(bus.mq->Consume(sub, {"data", "#"}, -1, first.handler()));
  // Once a message arrived the member has joined, and it leaves the group
  // cleanly when cancelled (instead of the group waiting out its session).
  ASSERT_FALSE(bus.mq->Publish(ctx_, {"data", "p", "t", "first"}, bytes("first")));
  ASSERT_TRUE(first.WaitCount(1, 120s));
  // Subscribing and receiving alone must call no listener; only the end of a subscription does.
  EXPECT_EQ(events->connects() + events->losts(), 0);
  cancel();
  ASSERT_TRUE(events->WaitFor(1, 1, 120s));
  EXPECT_EQ(events->order(), (std::vector<std::string>{"lost", "connect"}));
  ASSERT_FALSE(bus.mq->Publish(ctx_, {"data", "p", "t", "d"}, bytes("renewed")));
  // Looks for the message anywhere in the inbox, so an earlier one delivered again to the renewed
  // subscription does not disturb the check.
  ASSERT_TRUE(again.WaitFor(
      [](const auto& items) {
        for (const auto& i : items) {
          if (i.topic == "data/p/t/d" && i.payload == "renewed") return true;
        }
        return false;
      },
      120s));
  // The cancelled subscription's handler got nothing more; the renewed message went to the new one
  // only.
  EXPECT_EQ(first.Items().size(), 1u);
}

}  // namespace

namespace {

TEST_F(KafkaBus, DroppingTheBusWithoutCleanUpOrCleaningTwiceIsSafe) {
  cluster_.CreateTopic("data", 1);
  mq::KafkaConfig cfg;
  cfg.Brokers = {cluster_.bootstraps()};
  cfg.GroupID = "g-drop";
  {
    // Created directly and not through open(), which would keep a copy: here the last reference
    // goes at the closing brace, with the consumer still running and clean() never called.
    auto bus = mq::NewKafkaClient(cfg);
    ASSERT_TRUE(bus.ok()) << bus.error().Message();
    ASSERT_FALSE(bus->mq->Consume(ctx_, {"data", "#"}, -1, [](auto&, auto&, auto&) {}));
    ASSERT_FALSE(bus->mq->Publish(ctx_, {"data", "k"}, bytes("x")));
  }
  auto bus = mq::NewKafkaClient(cfg);
  ASSERT_TRUE(bus.ok());
  bus->clean();
  // The second call must find nothing left to release, and the bus must go on answering as closed.
  bus->clean();
  EXPECT_EQ(bus->mq->Publish(ctx_, {"data", "k"}, bytes("x")).Message(), "客户端为空");
}

}  // namespace
