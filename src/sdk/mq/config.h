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

// Opt-in store and forward: data points and warnings the bus did not take are
// kept on disk and sent again, oldest first, once it takes messages again.
struct BufferConfig {
  bool Enable = false;
  std::string Dir;
  uint64_t MaxBytes = 0;                 // payload and topic bytes kept at most
  std::chrono::nanoseconds MaxAge{0};    // older kept messages are dropped
  int64_t ReplayRate = 0;                // kept messages sent a second while catching up
};

struct Config {
  std::string Type;
  std::chrono::nanoseconds Timeout{0};
  MqttConfig MQTT;
  RabbitConfig Rabbit;
  KafkaConfig Kafka;
  BufferConfig Buffer;
};

}  // namespace mq
