#pragma once
// One AMQP 0-9-1 connection shared by many threads. The client library is not
// thread-safe, so every use of the connection holds one lock; a pump thread
// reads deliveries and broker-initiated closes, and keeps the heartbeats going
// between operations.
#include <amqp.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "sdk/core/result.h"
#include "sdk/core/value.h"
#include "sdk/mq/config.h"

namespace mq {

struct Delivery {
  std::string routingKey;
  core::Bytes body;
};

// Receives a channel's deliveries on the pump thread (must not block), then
// std::nullopt once when the channel's delivery stream ends.
using DeliverySink = std::function<void(std::optional<Delivery>)>;

struct ConsumeTarget {
  std::string queue;
  std::string exchange;
  std::string routingKey;
};

// Told once, with the reason, when the connection dies; runs under the
// connection's lock, so it must not use the connection.
using DeathHook = std::function<void(const std::string& reason)>;

class RabbitConn {
 public:
  // Connects and logs in (heartbeat 10 s, locale en_US); the credentials
  // never leave the login frame.
  static core::Result<std::unique_ptr<RabbitConn>> Dial(const RabbitConfig& cfg, DeathHook onDeath = {});
  ~RabbitConn();
  RabbitConn(const RabbitConn&) = delete;
  RabbitConn& operator=(const RabbitConn&) = delete;

  // Opens a channel, publishes one transient text/plain message and closes
  // the channel on every path; a refusal by the broker (missing exchange) is
  // returned.
  core::Error Publish(const std::string& exchange, const std::string& routingKey, const core::Bytes& body);
  // Declares the queue and topic exchange, binds, sets prefetch 1 and starts
  // an auto-ack consumer tagged with the routing key on a channel of its own.
  core::Result<uint16_t> Consume(const ConsumeTarget& target, DeliverySink sink);
  // Cancels the consumer (not waiting for the reply) and closes its channel.
  core::Error Cancel(uint16_t channel, const std::string& tag);
  // Ends the connection; the pump stops first.
  core::Error Close();

  // The connection failed or was closed; every operation now fails.
  bool Dead() const;

  // Open channels, for checks that nothing leaks.
  size_t OpenChannels() const;

 private:
  RabbitConn() = default;
  core::Result<uint16_t> openChannel();
  core::Error closeChannel(uint16_t ch);
  core::Error checkAlive() const;
  core::Error replyError(const amqp_rpc_reply_t& r);
  void pump();
  void pumpOnce();
  void handleFrame(const amqp_frame_t& frame);
  void endChannel(uint16_t ch);
  void markDead(std::string reason);

  mutable std::mutex mu_;
  amqp_connection_state_t state_ = nullptr;
  int fd_ = -1;
  bool dead_ = false;
  std::string deadReason_;
  DeathHook onDeath_;
  uint16_t nextChannel_ = 1;
  uint16_t channelMax_ = 2047;
  std::set<uint16_t> open_;
  std::map<uint16_t, DeliverySink> sinks_;
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

}  // namespace mq
