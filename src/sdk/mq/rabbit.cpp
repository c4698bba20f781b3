#include "sdk/mq/rabbit.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "sdk/logger/logger.h"
#include "sdk/mq/backlog.h"
#include "sdk/mq/delivery_health.h"
#include "sdk/mq/rabbit_conn.h"
#include "sdk/mq/topic.h"

namespace mq {
namespace {

// Deliveries of one subscription, handed to its handler in arrival order on
// a thread of its own.
class Subscription {
 public:
  Subscription(std::string tag, int splitN, Handler handler)
      : tag_(std::move(tag)), splitN_(splitN), handler_(std::move(handler)) {}
  ~Subscription() {
    end();
    join();
  }

  void start() {
    thread_ = std::thread([this] { run(); });
  }
  DeliverySink sink() {
    return [this](std::optional<Delivery> d) {
      bool queued = true;
      std::string routingKey;
      {
        std::lock_guard lock(mu_);
        if (!d) {
          ended_ = true;
        } else if (queue_.size() >= kMaxPendingDeliveries) {
          // The broker pushes without waiting for acknowledgements, so this
          // is the only bound on what a slow handler leaves waiting.
          queued = false;
          routingKey = std::move(d->routingKey);
        } else {
          queue_.push_back(std::move(*d));
        }
      }
      if (drops_.StartsRun(queued)) {
        logger::Errorf("RabbitMQ 订阅消息积压超过{}条,丢弃新消息,routingKey:{}", kMaxPendingDeliveries, routingKey);
      }
      if (queued) cv_.notify_one();
    };
  }
  void end() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_one();
  }
  void join() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
  const std::string& tag() const { return tag_; }
  uint16_t channel = 0;
  std::weak_ptr<RabbitConn> conn;  // the connection that carries it

 private:
  void run() {
    for (;;) {
      Delivery d;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return ended_ || !queue_.empty(); });
        if (queue_.empty()) return;
        d = std::move(queue_.front());
        queue_.pop_front();
      }
      handler_(d.routingKey, splitN(d.routingKey, ".", splitN_), d.body);
    }
  }

  std::string tag_;
  int splitN_;
  Handler handler_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Delivery> queue_;
  DropRun drops_;
  bool ended_ = false;
  std::thread thread_;
};

std::string contextText(const core::Context& ctx, const core::ContextKey& key, const std::string& fallback) {
  if (const auto* v = ctx.ValueAs<std::string>(key); v && !v->empty()) return *v;
  return fallback;
}

// A connection that died (broker restarted, network cut) is dialled again by
// the next publication, at most once a second; subscriptions of the dead
// connection are not restored (nothing in the driver subscribes).
constexpr auto kRedialInterval = std::chrono::seconds(1);

class RabbitBus : public MQ {
 public:
  explicit RabbitBus(const RabbitConfig& cfg) : cfg_(cfg) {}
  core::Error dial() {
    auto conn = RabbitConn::Dial(cfg_, deathHook());
    if (!conn) return conn.error();
    conn_ = std::move(*conn);
    return {};
  }
  // A bus dropped without its clean-up still stops the pump before the
  // subscriptions it feeds go away.
  ~RabbitBus() override { close(); }

  // The broker reports nothing to listeners: there is no reconnection.
  void AddCallback(std::shared_ptr<Callback>) override {}

  core::Error Consume(const core::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                      Handler handler) override {
    ConsumeTarget target;
    target.queue = contextText(ctx, kQueueKey, cfg_.Queue);
    if (target.queue.empty()) return core::New("context queue not found");
    target.exchange = contextText(ctx, kExchangeKey, cfg_.Exchange);
    if (target.exchange.empty()) return core::New("context exchange not found");
    target.routingKey = joinTopic(topicParams, ".");
    auto sub = std::make_unique<Subscription>(target.routingKey, splitN, std::move(handler));
    sub->start();
    auto conn = live();
    auto ch = conn->Consume(target, sub->sink());
    if (!ch) {
      sub->end();
      return ch.error();
    }
    sub->channel = *ch;
    sub->conn = conn;
    std::lock_guard lock(mu_);
    subs_.push_back(std::move(sub));
    return {};
  }

  core::Error Publish(const core::Context& ctx, const std::vector<std::string>& topicParams,
                      const core::Bytes& payload) override {
    std::string exchange = contextText(ctx, kExchangeKey, cfg_.Exchange);
    core::Error err = exchange.empty() ? core::New("context exchange not found")
                                       : live()->Publish(exchange, joinTopic(topicParams, "."), payload);
    if (err) {
      health_->Failed(DeliveryHealth::Cause::Undelivered, "amqp: publication failed: " + err.Message());
    } else {
      health_->Delivered();
    }
    return err;
  }

  core::Error DeliveryProblem() const override { return health_->Problem(); }

  core::Error UnSubscription(const core::Context&, const std::vector<std::string>& topicParams) override {
    std::string tag = joinTopic(topicParams, ".");
    std::list<std::unique_ptr<Subscription>> ended;
    {
      std::lock_guard lock(mu_);
      for (auto it = subs_.begin(); it != subs_.end();) {
        if ((*it)->tag() == tag) {
          ended.push_back(std::move(*it));
          it = subs_.erase(it);
        } else {
          ++it;
        }
      }
    }
    core::Error first;
    for (auto& sub : ended) {
      if (auto conn = sub->conn.lock()) {
        auto err = conn->Cancel(sub->channel, tag);
        if (err && !first) first = err;
      }
      sub->end();
    }
    return first;
  }

  void close() {
    if (closed_->exchange(true)) return;
    auto conn = current();  // none when the first dial failed
    if (auto err = conn ? conn->Close() : core::Error()) logger::Errorf("rabbitmq close error: {}", err.Message());
    std::list<std::unique_ptr<Subscription>> subs;
    {
      std::lock_guard lock(mu_);
      subs.swap(subs_);
    }
    for (auto& sub : subs) sub->end();
    subs.clear();
  }

  RabbitConn& conn() { return *current(); }

 private:
  // A connection that dies says so at once, not only at the next
  // publication; the clean-up's own close is no failure.
  DeathHook deathHook() {
    return [health = health_, closed = closed_](const std::string& reason) {
      if (!closed->load()) health->Failed(DeliveryHealth::Cause::Unreachable, "amqp: connection closed: " + reason);
    };
  }

  std::shared_ptr<RabbitConn> current() {
    std::lock_guard lock(connMu_);
    return conn_;
  }

  // The current connection, dialled anew when it has died. One publisher
  // dials; the others meanwhile fail on the dead one instead of waiting.
  std::shared_ptr<RabbitConn> live() {
    auto conn = current();
    if (!conn->Dead() || *closed_) return conn;
    std::unique_lock dialing(dialMu_, std::try_to_lock);
    if (!dialing.owns_lock()) return conn;
    auto now = std::chrono::steady_clock::now();
    if (now - lastDial_ < kRedialInterval) return conn;
    lastDial_ = now;
    auto fresh = RabbitConn::Dial(cfg_, deathHook());
    if (!fresh) {
      logger::Errorf("AMQP 重连失败: {}", fresh.error().Message());
      return conn;
    }
    std::shared_ptr<RabbitConn> next = std::move(*fresh);
    {
      std::lock_guard lock(connMu_);
      if (*closed_) return conn;  // the clean-up ran meanwhile; `next` closes as it goes
      conn_ = next;
    }
    logger::Infof("AMQP 已重连");
    return next;
  }

  RabbitConfig cfg_;
  std::mutex connMu_;
  std::shared_ptr<RabbitConn> conn_;
  std::mutex dialMu_;
  std::chrono::steady_clock::time_point lastDial_{};
  std::mutex mu_;
  std::list<std::unique_ptr<Subscription>> subs_;
  // Shared with the connections' death hooks, which may outlive the bus.
  std::shared_ptr<DeliveryHealth> health_ = std::make_shared<DeliveryHealth>();
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

core::Context WithExchange(const core::Context& ctx, std::string exchange) {
  return ctx.WithValue(kExchangeKey, std::move(exchange));
}

core::Context WithQueue(const core::Context& ctx, std::string queue) {
  return ctx.WithValue(kQueueKey, std::move(queue));
}

std::string Address(const RabbitConfig& cfg) {
  return fmt::format("{}:{}/{}", cfg.Host, cfg.Port, cfg.VHost.empty() ? "/" : cfg.VHost);
}

core::Result<Bus> NewRabbitClient(const RabbitConfig& cfg) {
  auto bus = std::make_shared<RabbitBus>(cfg);
  if (auto err = bus->dial()) return core::Wrapf(err, "创建AMQP客户端错误: {}", err.Message());
  return Bus{bus, [bus] { bus->close(); }};
}

}  // namespace mq
