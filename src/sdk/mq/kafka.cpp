#include "sdk/mq/kafka.h"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "sdk/logger/logger.h"
#include "sdk/mq/callbacks.h"
#include "sdk/mq/delivery_health.h"
#include "sdk/mq/kafka_config.h"
#include "sdk/mq/kafka_partitioner.h"
#include "sdk/mq/kafka_subscription.h"
#include "sdk/mq/send_slots.h"
#include "sdk/mq/topic.h"

namespace mq {
namespace {

constexpr int kMetadataTimeoutMillis = 10000;
constexpr int kFlushTimeoutMillis = 10000;
constexpr int kPollMillis = 100;
constexpr auto kCleanDelay = std::chrono::seconds(1);
// While no broker is reachable the poller asks for metadata now and then, so
// that a producer with nothing to send learns of the brokers' return.
constexpr auto kProbeInterval = std::chrono::seconds(2);
constexpr int kProbeTimeoutMillis = 1000;

// Publications sent in the background and not yet reported on; beyond this
// a publisher waits. Far below the library's own queue.
constexpr size_t kMaxBackgroundSends = 1000;

// What a delivery report finishes: a publisher waiting, or a background send.
struct Delivery {
  virtual ~Delivery() = default;
  virtual void finish(core::Error e) = 0;
};

// One synchronous send: the delivery report wakes the publisher.
struct DeliveryWait final : Delivery {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  core::Error err;

  void finish(core::Error e) override {
    {
      std::lock_guard lock(mu);
      err = std::move(e);
      done = true;
    }
    cv.notify_all();
  }
  core::Error wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return done; });
    return err;
  }
};

// Owned by the library from the produce call to its delivery report.
struct BackgroundSend final : Delivery {
  BackgroundSend(MQ::Sent d, SendSlots& s) : done(std::move(d)), slots(s) {}
  void finish(core::Error e) override {
    slots.Release();
    if (done) done(e ? core::Wrapf(e, "发送消息错误:{}", e.Message()) : core::Error());
    delete this;
  }
  MQ::Sent done;
  SendSlots& slots;
};

// Failures that belong to the message itself (its size, its form) or to the
// bus closing; every other failed report means the brokers did not take it
// within the message time-out, which is the bus time-out.
bool messageOwnFailure(RdKafka::ErrorCode code) {
  switch (code) {
    case RdKafka::ERR_INVALID_MSG:
    case RdKafka::ERR_INVALID_MSG_SIZE:
    case RdKafka::ERR_MSG_SIZE_TOO_LARGE:
    case RdKafka::ERR_RECORD_LIST_TOO_LARGE:
    case RdKafka::ERR_INVALID_RECORD:
    case RdKafka::ERR__PURGE_QUEUE:
    case RdKafka::ERR__PURGE_INFLIGHT: return true;
    default: return false;
  }
}

class DeliveryReport : public RdKafka::DeliveryReportCb {
 public:
  DeliveryReport(DeliveryHealth& health, std::function<void()> delivered)
      : health_(health), delivered_(std::move(delivered)) {}
  void dr_cb(RdKafka::Message& msg) override {
    auto* d = static_cast<Delivery*>(msg.msg_opaque());
    if (!d) return;
    const bool ok = msg.err() == RdKafka::ERR_NO_ERROR;
    if (ok) {
      delivered_();
      health_.Delivered();
    } else if (!messageOwnFailure(msg.err())) {
      health_.Failed(DeliveryHealth::Cause::Undelivered, "kafka: delivery failed: " + msg.errstr());
    }
    d->finish(ok ? core::Error() : core::New(msg.errstr()));
  }

 private:
  DeliveryHealth& health_;
  std::function<void()> delivered_;
};

// The library reconnects by itself and says so only through events: without
// them a broker outage would show nothing in the log but publishes waiting.
// Each kind of error is logged once until the next delivery succeeds, which
// is logged too; the texts of one kind vary (counts, times), so they are not
// what is kept.
class BrokerEvents : public RdKafka::EventCb {
 public:
  explicit BrokerEvents(DeliveryHealth& health) : health_(health) {}
  void event_cb(RdKafka::Event& event) override {
    if (event.type() == RdKafka::Event::EVENT_LOG) {
      // With an event callback the library's own log lines come here instead
      // of standard error.
      if (event.severity() <= RdKafka::Event::EVENT_SEVERITY_WARNING) {
        logger::Warnf("kafka客户端: {} {}", event.fac(), event.str());
      }
      return;
    }
    if (event.type() != RdKafka::Event::EVENT_ERROR) return;
    if (event.err() == RdKafka::ERR__ALL_BROKERS_DOWN) {
      health_.Failed(DeliveryHealth::Cause::Unreachable, "kafka: no broker reachable");
    }
    {
      std::lock_guard lock(mu_);
      if (!logged_.insert(event.err()).second) return;
      failing_.store(true);
    }
    std::string text = RdKafka::err2str(event.err());
    if (!event.str().empty() && event.str() != text) text += ": " + event.str();
    logger::Errorf("kafka客户端错误:{}", text);
  }

  // A delivery went through: the next outage is logged again. Called on every
  // publication, so the usual case takes no lock.
  void Delivered() {
    if (!failing_.load(std::memory_order_relaxed)) return;
    {
      std::lock_guard lock(mu_);
      if (logged_.empty()) return;
      logged_.clear();
      failing_.store(false);
    }
    logger::Infof("kafka客户端: 消息发送恢复");
  }

 private:
  DeliveryHealth& health_;
  std::mutex mu_;
  std::set<RdKafka::ErrorCode> logged_;
  std::atomic<bool> failing_{false};
};

class KafkaBus : public MQ, public std::enable_shared_from_this<KafkaBus> {
 public:
  explicit KafkaBus(KafkaConfig cfg) : cfg_(std::move(cfg)), balancer_(balancerKind(cfg_.Balancer)) {}
  // Dropped without its clean-up: the poller thread must still end.
  ~KafkaBus() override {
    if (poller_.joinable()) close();
  }

  core::Error connect() {
    auto conf = kafkaConf(cfg_);
    if (!conf) return conf.error();
    std::string errstr;
    if ((*conf)->set("dr_cb", &report_, errstr) != RdKafka::Conf::CONF_OK) return core::New(errstr);
    if ((*conf)->set("event_cb", &events_, errstr) != RdKafka::Conf::CONF_OK) return core::New(errstr);
    // Every send waits for its acknowledgement: batching would only add delay.
    if ((*conf)->set("linger.ms", "0", errstr) != RdKafka::Conf::CONF_OK) return core::New(errstr);
    client_.reset(RdKafka::Producer::create(conf->get(), errstr));
    if (!client_) return core::Wrapf(core::New(errstr), "创建kafka客户端错误:{}", errstr);
    // Creating the handle does not reach the brokers; a metadata request does.
    RdKafka::Metadata* md = nullptr;
    RdKafka::ErrorCode rc = client_->metadata(true, nullptr, &md, kMetadataTimeoutMillis);
    delete md;
    if (rc != RdKafka::ERR_NO_ERROR) {
      client_.reset();
      std::string text = RdKafka::err2str(rc);
      return core::Wrapf(core::New(text), "创建kafka客户端错误:{}", text);
    }
    poller_ = std::thread([this] {
      auto nextProbe = std::chrono::steady_clock::now();
      while (!stopPoll_) {
        client_->poll(kPollMillis);
        if (health_.Unreachable() && std::chrono::steady_clock::now() >= nextProbe) {
          probe();
          nextProbe = std::chrono::steady_clock::now() + kProbeInterval;
        }
      }
    });
    return {};
  }

  void AddCallback(std::shared_ptr<Callback> cb) override { callbacks_.Add(std::move(cb)); }

  core::Error Consume(const core::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                      Handler handler) override {
    if (topicParams.empty()) return core::New("topic为空");
    auto conf = kafkaConf(cfg_);
    if (!conf) return conf.error();
    if (auto err = setConsumerConf(**conf)) return core::Wrapf(err, "创建消费者错误:{}", err.Message());
    std::lock_guard lock(subsMu_);
    if (closed_) return core::New("客户端为空");
    prune();
    std::weak_ptr<KafkaBus> weak = weak_from_this();
    auto sub = KafkaSubscription::Start(ctx, {topicParams, splitN, std::move(handler)}, std::move(*conf), [weak] {
      if (auto bus = weak.lock()) bus->clean();
    });
    if (!sub) return sub.error();
    subs_.push_back(*sub);
    return {};
  }

  core::Error Publish(const core::Context&, const std::vector<std::string>& topicParams,
                      const core::Bytes& payload) override {
    DeliveryWait wait;
    if (auto err = produce(topicParams, payload, &wait)) return err;
    if (auto err = wait.wait()) return core::Wrapf(err, "发送消息错误:{}", err.Message());
    return {};
  }

  void PublishInBackground(const core::Context& ctx, const std::vector<std::string>& topicParams,
                           const core::Bytes& payload, Sent done) override {
    if (!background_.Acquire(ctx)) {
      if (done) done(core::New(fmt::format("发送消息错误: {}条消息等待确认,发送超时", kMaxBackgroundSends)));
      return;
    }
    auto* send = new BackgroundSend(std::move(done), background_);
    if (auto err = produce(topicParams, payload, send)) {
      // Not taken: no report will come, and the error says why already.
      Sent refused = std::move(send->done);
      delete send;
      background_.Release();
      if (refused) refused(err);
    }
  }

  core::Error UnSubscription(const core::Context&, const std::vector<std::string>& topicParams) override {
    if (topicParams.empty()) return core::New("topic为空");
    return {};
  }

  core::Error DeliveryProblem() const override { return health_.Problem(); }

  void close() {
    if (closing_.exchange(true)) return;
    logger::Infof("关闭kafka客户端");
    std::list<std::shared_ptr<KafkaSubscription>> subs;
    {
      // A listener cycle in progress finishes first: its subscriptions would
      // otherwise fail on a closed bus, and a listener's failure is fatal.
      std::lock_guard cycle(cycleMu_);
      std::lock_guard lock(subsMu_);
      closed_ = true;
      subs.swap(subs_);
    }
    stopCv_.notify_all();
    for (auto& s : subs) s->Cancel();
    for (auto& s : subs) s->Join();
    subs.clear();
    std::unique_lock lock(mu_);
    if (!client_) return;
    RdKafka::ErrorCode rc = client_->flush(kFlushTimeoutMillis);
    stopPoll_ = true;
    if (poller_.joinable()) poller_.join();
    // What the flush left undelivered is reported now, so that no background
    // send is left waiting for a report that never comes.
    client_->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
    client_->poll(0);
    topics_.clear();
    client_.reset();
    if (rc != RdKafka::ERR_NO_ERROR) logger::Errorf("关闭kafka客户端错误:{}", RdKafka::err2str(rc));
  }

 private:
  // On the poller thread: the handle outlives it, close() joins it first.
  void probe() {
    RdKafka::Metadata* md = nullptr;
    RdKafka::ErrorCode rc = client_->metadata(false, nullptr, &md, kProbeTimeoutMillis);
    delete md;
    if (rc == RdKafka::ERR_NO_ERROR) health_.Reachable();
  }

  core::Error setConsumerConf(RdKafka::Conf& conf) {
    std::string errstr;
    auto set = [&](const std::string& k, const std::string& v) {
      return conf.set(k, v, errstr) == RdKafka::Conf::CONF_OK;
    };
    bool ok = (cfg_.GroupID.empty() || set("group.id", cfg_.GroupID)) &&
              (!cfg_.AutoCommit || set("enable.auto.commit", *cfg_.AutoCommit ? "true" : "false")) &&
              // A group without a committed offset starts at the oldest message: nothing is lost
              // between a subscription's end and its renewal.
              set("auto.offset.reset", "earliest") &&
              // A member that vanished without leaving holds up the next rebalance for this long.
              set("session.timeout.ms", "10000") && set("heartbeat.interval.ms", "3000");
    return ok ? core::Error() : core::New(errstr);
  }

  // Hands one message to the library; `delivery` is finished by its report.
  core::Error produce(const std::vector<std::string>& topicParams, const core::Bytes& payload, Delivery* delivery) {
    if (topicParams.empty()) return core::New("topic为空");
    const std::string& topicName = topicParams.front();
    std::string key = topicParams.size() == 1
                          ? topicParams.front()
                          : joinTopic(std::vector<std::string>(topicParams.begin() + 1, topicParams.end()), "/");
    std::shared_lock lock(mu_);
    if (!client_) return core::New("客户端为空");
    auto topic = producerTopic(topicName);
    if (!topic) return core::Wrapf(topic.error(), "创建生产者错误:{}", topic.error().Message());
    // The balancer decides the partition, whatever the message asks for.
    RdKafka::ErrorCode rc = client_->produce(*topic, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
                                             const_cast<uint8_t*>(payload.data()), payload.size(), &key, delivery);
    if (rc != RdKafka::ERR_NO_ERROR) {
      std::string text = RdKafka::err2str(rc);
      return core::Wrapf(core::New(text), "发送消息错误:{}", text);
    }
    return {};
  }

  // Topic handles carry the balancer; created once per topic name.
  core::Result<RdKafka::Topic*> producerTopic(const std::string& name) {
    std::lock_guard lock(topicsMu_);
    auto it = topics_.find(name);
    if (it != topics_.end()) return it->second.get();
    auto tconf = kafkaTopicConf(cfg_);
    if (!tconf) return tconf.error();
    std::string errstr;
    if ((*tconf)->set("partitioner_cb", &balancer_, errstr) != RdKafka::Conf::CONF_OK) return core::New(errstr);
    std::unique_ptr<RdKafka::Topic> topic(RdKafka::Topic::create(client_.get(), name, tconf->get(), errstr));
    if (!topic) return core::New(errstr);
    auto* raw = topic.get();
    topics_.emplace(name, std::move(topic));
    return raw;
  }

  // Joins subscriptions whose threads have all ended.
  void prune() {
    for (auto it = subs_.begin(); it != subs_.end();) {
      if ((*it)->Finished()) {
        (*it)->Join();
        it = subs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // After a subscription ends: listeners learn of a loss and a new connection,
  // and may subscribe again. Nothing runs once the bus is closing.
  void clean() {
    {
      std::unique_lock lock(subsMu_);
      if (stopCv_.wait_for(lock, kCleanDelay, [this] { return closed_; })) return;
    }
    std::lock_guard cycle(cycleMu_);
    {
      std::lock_guard lock(subsMu_);
      if (closed_) return;
    }
    logger::Infof("lost callback");
    callbacks_.RunLost(*this);
    logger::Infof("connect callback");
    callbacks_.RunConnect(*this);
  }

  KafkaConfig cfg_;
  Balancer balancer_;
  DeliveryHealth health_;
  BrokerEvents events_{health_};
  DeliveryReport report_{health_, [this] { events_.Delivered(); }};
  SendSlots background_{kMaxBackgroundSends};
  std::shared_mutex mu_;
  std::unique_ptr<RdKafka::Producer> client_;
  std::mutex topicsMu_;
  std::map<std::string, std::unique_ptr<RdKafka::Topic>> topics_;
  std::atomic<bool> stopPoll_{false};
  std::thread poller_;
  CallbackList callbacks_;
  std::atomic<bool> closing_{false};
  std::mutex cycleMu_;
  std::mutex subsMu_;
  std::condition_variable stopCv_;
  bool closed_ = false;
  std::list<std::shared_ptr<KafkaSubscription>> subs_;
};

}  // namespace

core::Result<Bus> NewKafkaClient(const KafkaConfig& cfg) {
  auto bus = std::make_shared<KafkaBus>(cfg);
  if (auto err = bus->connect()) return err;
  return Bus{bus, [bus] { bus->close(); }};
}

}  // namespace mq
