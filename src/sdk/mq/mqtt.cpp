#include "sdk/mq/mqtt.h"

#include <mqtt/async_client.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>

#include "sdk/logger/logger.h"
#include "sdk/mq/backlog.h"
#include "sdk/mq/callbacks.h"
#include "sdk/mq/delivery_health.h"
#include "sdk/mq/mqtt_filter.h"
#include "sdk/mq/send_slots.h"
#include "sdk/mq/serial_executor.h"
#include "sdk/mq/tls_files.h"
#include "sdk/mq/topic.h"

namespace mq {
namespace {

constexpr auto kMaxReconnectInterval = std::chrono::minutes(10);
constexpr auto kMinReconnectInterval = std::chrono::seconds(1);
constexpr auto kDisconnectGrace = std::chrono::milliseconds(250);
// Publications the library may hold unsent, below its own buffer of 100
// (beyond which it refuses them with "-12").
constexpr size_t kMaxUnsent = 64;

core::Error fromException(const std::exception& e) { return core::New(e.what()); }

// MQTT 3.1.1 lets the broker assign the id; MQTT 3.1 refuses an empty one
// ("identifier rejected"), so that version gets a random id of at most 23
// characters.
std::string clientId(uint64_t protocolVersion) {
  if (protocolVersion != MQTTVERSION_3_1) return "";
  std::random_device rd;
  return fmt::format("s7-{:08x}{:08x}", rd(), rd());
}

// The library reports a failed handshake only as "TCP/TLS connect failure";
// OpenSSL's reason (an unknown CA, a refused client certificate) comes
// through the error handler and is kept for the connect error.
class TlsErrors {
 public:
  void add(const std::string& text) {
    std::lock_guard lock(mu_);
    if (done_) return;
    if (!text_.empty()) text_ += "; ";
    text_ += text;
  }
  // Only the first connection's reasons are reported; later reconnections
  // must not grow the text for ever.
  void done() {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  bool done_ = false;
};

mqtt::ssl_options sslOptions(const TlsConfig& tls, const std::shared_ptr<TlsErrors>& errors) {
  mqtt::ssl_options ssl;
  if (!tls.CaFile.empty()) ssl.set_trust_store(tls.CaFile);
  if (!tls.CertFile.empty()) {
    ssl.set_key_store(tls.CertFile);
    ssl.set_private_key(tls.KeyFile);
  }
  ssl.set_enable_server_cert_auth(!tls.InsecureSkipVerify);
  ssl.set_verify(!tls.InsecureSkipVerify);  // the host name against the certificate
  ssl.set_error_handler([errors](const std::string& text) {
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    errors->add(line);
  });
  return ssl;
}

struct Route {
  int splitN = 0;
  Handler handler;
};

// The outcome of publications not waited for: frees their slot, and logs a
// failure once per run of failures.
class SendOutcome : public mqtt::iaction_listener {
 public:
  SendSlots& slots() { return slots_; }
  DeliveryHealth& health() { return health_; }
  const DeliveryHealth& health() const { return health_; }

 private:
  void on_success(const mqtt::token&) override {
    slots_.Release();
    failing_.store(false, std::memory_order_relaxed);
    health_.Delivered();
  }
  void on_failure(const mqtt::token& tok) override {
    slots_.Release();
    if (!failing_.exchange(true)) logger::Errorf("MQTT 消息发送失败: 错误码{}", tok.get_return_code());
  }

  SendSlots slots_{kMaxUnsent};
  std::atomic<bool> failing_{false};
  DeliveryHealth health_;
};

class MqttBus : public MQ, public std::enable_shared_from_this<MqttBus> {
 public:
  explicit MqttBus(const MqttConfig& cfg) : client_(DNS(cfg), clientId(cfg.ProtocolVersion)) {}

  core::Error connect(const MqttConfig& cfg) {
    auto opts = mqtt::connect_options_builder()
                    .clean_session(true)
                    .automatic_reconnect(kMinReconnectInterval, kMaxReconnectInterval)
                    .keep_alive_interval(std::chrono::seconds(cfg.KeepAlive))
                    .connect_timeout(std::chrono::seconds(cfg.ConnectTimeout))
                    .mqtt_version(static_cast<int>(cfg.ProtocolVersion))
                    .finalize();
    if (!cfg.Username.empty()) {
      opts.set_user_name(cfg.Username);
      opts.set_password(cfg.Password);
    }
    if (cfg.TLS.Enable) {
      if (auto err = checkTlsFiles(cfg.TLS)) return err;
      opts.set_ssl(sslOptions(cfg.TLS, tlsErrors_));
    }
    std::weak_ptr<MqttBus> weak = weak_from_this();
    // Listeners run on our own executor: one that subscribes waits for the
    // broker's reply, which the library delivers on its network thread.
    client_.set_connected_handler([weak](const std::string&) {
      if (auto self = weak.lock())
        self->events_.Post([weak] {
          if (auto s = weak.lock()) s->onConnected();
        });
    });
    client_.set_connection_lost_handler([weak](const std::string& cause) {
      if (auto self = weak.lock())
        self->events_.Post([weak, cause] {
          if (auto s = weak.lock()) s->onLost(cause);
        });
    });
    client_.set_message_callback([weak](mqtt::const_message_ptr msg) {
      if (auto self = weak.lock()) {
        const bool queued = self->deliveries_.Post([weak, msg] {
          if (auto s = weak.lock()) s->dispatch(*msg);
        });
        self->noteDelivery(queued, msg->get_topic());
      }
    });
    try {
      client_.connect(opts)->wait();
      tlsErrors_->done();
    } catch (const std::exception& e) {
      tlsErrors_->done();
      std::string why = tlsErrors_->text();
      if (why.empty()) return fromException(e);
      return core::New(fmt::format("{}: {}", e.what(), why));
    }
    // The first connection's event runs before the bus is handed out, so
    // listeners registered afterwards see only reconnections.
    std::unique_lock lock(connMu_);
    connCv_.wait_for(lock, std::chrono::seconds(30), [this] { return connects_ > 0; });
    return {};
  }

  void close(bool connected = true) {
    // Events still queued must not run listeners against a closing bus, and
    // one running now finishes before the connection goes.
    if (closing_.exchange(true)) return;
    events_.Drain(std::chrono::seconds(10));
    // Not connected (broker gone, reconnecting): nothing to say goodbye to.
    if (connected && client_.is_connected()) try {
        client_.disconnect(static_cast<int>(kDisconnectGrace.count()))->wait();
      } catch (const std::exception& e) {
        logger::Errorf("MQTT 断开错误: {}", e.what());
      }
    events_.Stop();
    deliveries_.Stop();
  }

  void AddCallback(std::shared_ptr<Callback> cb) override { callbacks_.Add(std::move(cb)); }

  core::Error Consume(const core::Context&, const std::vector<std::string>& topicParams, int splitN,
                      Handler handler) override {
    std::string topic = joinTopic(topicParams, "/");
    {
      std::lock_guard lock(routesMu_);
      routes_[topic] = Route{splitN, std::move(handler)};
    }
    try {
      client_.subscribe(topic, 0)->wait();
    } catch (const std::exception& e) {
      std::lock_guard lock(routesMu_);
      routes_.erase(topic);
      return fromException(e);
    }
    return {};
  }

  // At QoS 0 the library's completion says only that the bytes reached the
  // socket, never that the broker has them; waiting for it held the publisher
  // for up to a second whenever the library's sender paused. A publication is
  // done once the library takes it (a refusal, such as no connection, is
  // returned); those it holds unsent are bounded, and a later failure logged.
  core::Error Publish(const core::Context& ctx, const std::vector<std::string>& topicParams,
                      const core::Bytes& payload) override {
    if (!outcome_.slots().Acquire(ctx)) {
      // Connected, yet nothing went out for the whole bus time-out.
      std::string text = fmt::format("MQTT 发送超时: {}条消息尚未发出", kMaxUnsent);
      outcome_.health().Failed(DeliveryHealth::Cause::Undelivered, "mqtt: " + text);
      return core::New(text);
    }
    try {
      client_.publish(joinTopic(topicParams, "/"), payload.data(), payload.size(), 0, false, nullptr, outcome_);
    } catch (const std::exception& e) {
      outcome_.slots().Release();
      return fromException(e);
    }
    return {};
  }

  // A lost connection is told by the connection events; this is the case
  // of a connection that stays but takes nothing.
  core::Error DeliveryProblem() const override { return outcome_.health().Problem(); }

  core::Error UnSubscription(const core::Context&, const std::vector<std::string>& topicParams) override {
    std::string topic = joinTopic(topicParams, "/");
    try {
      client_.unsubscribe(topic)->wait();
    } catch (const std::exception& e) {
      return fromException(e);
    }
    std::lock_guard lock(routesMu_);
    routes_.erase(topic);
    return {};
  }

 private:
  void onConnected() {
    logger::Infof("MQTT 已连接");
    outcome_.health().Delivered();  // what stuck on the old connection says nothing of this one
    if (!closing_) callbacks_.RunConnect(*this);
    {
      std::lock_guard lock(connMu_);
      ++connects_;
    }
    connCv_.notify_all();
  }

  void onLost(const std::string& cause) {
    logger::Errorf("MQTT Lost错误: {}", cause.empty() ? std::string("connection lost") : cause);
    if (!closing_) callbacks_.RunLost(*this);
  }

  void dispatch(const mqtt::message& msg) {
    const std::string& topic = msg.get_topic();
    std::vector<Route> matched;
    {
      std::lock_guard lock(routesMu_);
      for (const auto& [filter, route] : routes_) {
        if (mqttFilterMatch(filter, topic)) matched.push_back(route);
      }
    }
    const auto& body = msg.get_payload_ref();
    const auto* p = reinterpret_cast<const uint8_t*>(body.data());
    core::Bytes payload(p, p + body.size());
    for (const auto& route : matched) route.handler(topic, splitN(topic, "/", route.splitN), payload);
  }

  SendOutcome outcome_;  // outlives the client, whose tokens refer to it
  mqtt::async_client client_;
  std::shared_ptr<TlsErrors> tlsErrors_ = std::make_shared<TlsErrors>();
  CallbackList callbacks_;
  std::mutex routesMu_;
  std::map<std::string, Route> routes_;
  std::mutex connMu_;
  std::condition_variable connCv_;
  uint64_t connects_ = 0;
  std::atomic<bool> closing_{false};
  // A delivery the backlog has no room for is dropped, logged once per run of
  // drops: handlers that cannot keep up must not grow the process without end.
  void noteDelivery(bool queued, const std::string& topic) {
    if (drops_.StartsRun(queued) && !closing_.load()) {
      logger::Errorf("MQTT 订阅消息积压超过{}条,丢弃新消息,topic:{}", kMaxPendingDeliveries, topic);
    }
  }

  SerialExecutor events_;
  SerialExecutor deliveries_{kMaxPendingDeliveries};
  DropRun drops_;
};

}  // namespace

std::string DNS(const MqttConfig& cfg) {
  return fmt::format("{}://{}:{}", cfg.TLS.Enable ? "ssl" : "tcp", cfg.Host, cfg.Port);
}

core::Result<Bus> NewMQTTClient(const MqttConfig& cfg) {
  std::shared_ptr<MqttBus> bus;
  try {
    bus = std::make_shared<MqttBus>(cfg);
  } catch (const std::exception& e) {
    return fromException(e);
  }
  if (auto err = bus->connect(cfg)) {
    bus->close(false);
    return err;
  }
  return Bus{bus, [bus] { bus->close(); }};
}

}  // namespace mq
