#pragma once
#include <string>

#include "sdk/core/context.h"
#include "sdk/core/result.h"
#include "sdk/mq/config.h"
#include "sdk/mq/mq.h"

namespace mq {

// Context values naming the exchange (and, for subscriptions, the queue) of an
// AMQP operation; both hold a std::string.
inline const core::ContextKey kExchangeKey{"exchange"};
inline const core::ContextKey kQueueKey{"queue"};

core::Context WithExchange(const core::Context& ctx, std::string exchange);
core::Context WithQueue(const core::Context& ctx, std::string queue);

// Broker address for log lines: "host:port/vhost", never the credentials.
std::string Address(const RabbitConfig& cfg);

// Credentials travel as login fields only, so any character is allowed in
// them. When the context names no exchange (queue), the configured one is
// used.
core::Result<Bus> NewRabbitClient(const RabbitConfig& cfg);

}  // namespace mq
