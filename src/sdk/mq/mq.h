#pragma once
// One publish/subscribe interface over MQTT, AMQP 0-9-1 and Kafka.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sdk/core/context.h"
#include "sdk/core/error.h"
#include "sdk/core/result.h"
#include "sdk/core/value.h"
#include "sdk/mq/config.h"

namespace mq {

class MQ;

// Connection-event listener: Connect after every (re)connection, Lost after a
// connection loss.
class Callback {
 public:
  virtual ~Callback() = default;
  virtual core::Error Connect(MQ& mq) = 0;
  virtual core::Error Lost(MQ& mq) = 0;
};

// topic as one text, the topic cut into at most splitN pieces, the payload.
using Handler =
    std::function<void(const std::string& topic, const std::vector<std::string>& parts, const core::Bytes& payload)>;

class MQ {
 public:
  virtual ~MQ() = default;
  virtual void AddCallback(std::shared_ptr<Callback> cb) = 0;  // `Callback` of the interface
  virtual core::Error Consume(const core::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                              Handler handler) = 0;
  virtual core::Error Publish(const core::Context& ctx, const std::vector<std::string>& topicParams,
                              const core::Bytes& payload) = 0;
  // Sends without waiting for the broker; `done` gets the outcome later on a
  // thread of the bus and must neither block nor publish. A bus that has no
  // way to send in the background sends at once and calls `done` before
  // returning.
  using Sent = std::function<void(const core::Error&)>;
  virtual void PublishInBackground(const core::Context& ctx, const std::vector<std::string>& topicParams,
                                   const core::Bytes& payload, Sent done) {
    core::Error err = Publish(ctx, topicParams, payload);
    if (done) done(err);
  }
  virtual core::Error UnSubscription(const core::Context& ctx, const std::vector<std::string>& topicParams) = 0;
  // Why the producer cannot deliver right now (no broker reachable,
  // deliveries failing), empty while it can; cleared by the next delivery
  // that succeeds. Cheap and non-blocking: read at every readiness check.
  virtual core::Error DeliveryProblem() const { return {}; }
};

struct Bus {
  std::shared_ptr<MQ> mq;
  std::function<void()> clean;  // run once at shutdown
};

// Chooses the implementation by upper-cased cfg.Type ("未知mq类型" otherwise).
core::Result<Bus> NewMQ(const Config& cfg);

}  // namespace mq
