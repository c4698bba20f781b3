#pragma once
// librdkafka's mock cluster in this process: real Kafka protocol on loopback,
// no broker to install.
#include <string>

struct rd_kafka_s;
struct rd_kafka_mock_cluster_s;

namespace testsupport {

class KafkaMockCluster {
 public:
  explicit KafkaMockCluster(int brokers = 1);
  ~KafkaMockCluster();
  KafkaMockCluster(const KafkaMockCluster&) = delete;
  KafkaMockCluster& operator=(const KafkaMockCluster&) = delete;

  const std::string& bootstraps() const { return bootstraps_; }
  bool CreateTopic(const std::string& name, int partitions);
  // Every broker of the cluster down or up again; true when all took it.
  bool SetBrokersUp(bool up);
  // Every broker answers this much later, as one across a network would.
  bool SetRoundTrip(int ms);

 private:
  int brokers_;
  rd_kafka_s* rk_ = nullptr;
  rd_kafka_mock_cluster_s* cluster_ = nullptr;
  std::string bootstraps_;
};

}  // namespace testsupport
