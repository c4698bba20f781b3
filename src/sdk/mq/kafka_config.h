#pragma once
// librdkafka settings of the bus from the configuration.
#include <librdkafka/rdkafkacpp.h>

#include <memory>
#include <string>

#include "sdk/core/result.h"
#include "sdk/mq/config.h"

namespace mq {

// Checks a dotted broker version ("2.8.0", "0.10.2.0"); empty means 0.10.2.0.
core::Result<std::string> parseKafkaVersion(const std::string& version);

// Global settings shared by the producer and the consumers: brokers, version,
// client id, max open requests, auto-commit, TLS and SASL. "kafka地址为空"
// with no brokers.
core::Result<std::unique_ptr<RdKafka::Conf>> kafkaConf(const KafkaConfig& cfg);
// Settings of each produced topic: a topic made with a configuration of its
// own does not take the message time-out of the global one.
core::Result<std::unique_ptr<RdKafka::Conf>> kafkaTopicConf(const KafkaConfig& cfg);

}  // namespace mq
