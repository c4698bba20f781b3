#pragma once
#include <string>

#include "sdk/core/result.h"
#include "sdk/mq/config.h"
#include "sdk/mq/mq.h"

namespace mq {

// Broker address "tcp://host:port", "ssl://host:port" with TLS on.
std::string DNS(const MqttConfig& cfg);

core::Result<Bus> NewMQTTClient(const MqttConfig& cfg);

}  // namespace mq
