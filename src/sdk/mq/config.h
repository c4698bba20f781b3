#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mq {

struct MqttConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  uint64_t KeepAlive = 0;       // seconds
  uint64_t ConnectTimeout = 0;  // seconds
  uint64_t ProtocolVersion = 0;
};

struct RabbitConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;
};

struct KafkaConfig {
  std::vector<std::string> Brokers;
  std::string Version;
  std::string GroupID;
  std::string ClientID;
  std::string Balancer;
  int64_t MaxOpenRequests = 0;
  std::optional<int32_t> Partition;
  std::optional<bool> AutoCommit;
};

struct Config {
  std::string Type;
  std::chrono::nanoseconds Timeout{0};
  MqttConfig MQTT;
  RabbitConfig Rabbit;
  KafkaConfig Kafka;
};

}  // namespace mq
