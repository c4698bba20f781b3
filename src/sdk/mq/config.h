#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mq {

// Opt-in TLS to a broker; off keeps the plain TCP connection.
struct TlsConfig {
  bool Enable = false;
  std::string CaFile;               // PEM bundle that must have signed the broker's certificate; empty: the system's
  std::string CertFile;             // client certificate (PEM), for brokers that require one
  std::string KeyFile;              // private key of CertFile (PEM)
  bool InsecureSkipVerify = false;  // accept any broker certificate and host name
};

// SASL login to the Kafka brokers; an empty mechanism means none.
struct KafkaSaslConfig {
  std::string Mechanism;  // PLAIN, SCRAM-SHA-256, SCRAM-SHA-512
  std::string Username;
  std::string Password;
};

struct MqttConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  uint64_t KeepAlive = 0;       // seconds
  uint64_t ConnectTimeout = 0;  // seconds
  uint64_t ProtocolVersion = 0;
  TlsConfig TLS;
};

struct RabbitConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;
  TlsConfig TLS;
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
  TlsConfig TLS;
  KafkaSaslConfig SASL;
  // How long a message may wait for its broker (mq.timeout); 0 leaves the
  // library's five minutes.
  std::chrono::milliseconds DeliveryTimeout{0};
};

struct Config {
  std::string Type;
  std::chrono::nanoseconds Timeout{0};
  MqttConfig MQTT;
  RabbitConfig Rabbit;
  KafkaConfig Kafka;
};

}  // namespace mq
