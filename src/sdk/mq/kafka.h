/*
 * Entry point that turns a Kafka configuration into a Bus.
 */
#pragma once
#include "sdk/core/result.h"
#include "sdk/mq/config.h"
#include "sdk/mq/mq.h"

namespace mq {

core::Result<Bus> NewKafkaClient(const KafkaConfig& cfg);

}  // namespace mq
