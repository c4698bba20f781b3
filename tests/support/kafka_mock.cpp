/*
 * Hosts librdkafka's mock brokers on a producer handle that sends no messages here, and turns the
 * library's response codes into plain success or failure. The handle must exist before the cluster
 * and outlive it.
 */
#include "support/kafka_mock.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

namespace testsupport {

KafkaMockCluster::KafkaMockCluster(int brokers) : brokers_(brokers) {
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
  rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  cluster_ = rd_kafka_mock_cluster_new(rk_, brokers_);
  bootstraps_ = rd_kafka_mock_cluster_bootstraps(cluster_);
}

KafkaMockCluster::~KafkaMockCluster() {
  rd_kafka_mock_cluster_destroy(cluster_);
  rd_kafka_destroy(rk_);
}

bool KafkaMockCluster::CreateTopic(const std::string& name, int partitions) {
  // The last argument is the replication factor: one copy, so a single broker is enough.
  return rd_kafka_mock_topic_create(cluster_, name.c_str(), partitions, 1) == RD_KAFKA_RESP_ERR_NO_ERROR;
}

bool KafkaMockCluster::SetBrokersUp(bool up) {
  bool all = true;
  // Mock broker ids start at 1. The call stands before the &&, so one failure does not keep the
  // remaining brokers from being switched.
  for (int id = 1; id <= brokers_; ++id) {
    const auto rc = up ? rd_kafka_mock_broker_set_up(cluster_, id) : rd_kafka_mock_broker_set_down(cluster_, id);
    all = all && rc == RD_KAFKA_RESP_ERR_NO_ERROR;
  }
  return all;
}

bool KafkaMockCluster::SetRoundTrip(int ms) {
  bool all = true;
  for (int id = 1; id <= brokers_; ++id) {
    all = all && rd_kafka_mock_broker_set_rtt(cluster_, id, ms) == RD_KAFKA_RESP_ERR_NO_ERROR;
  }
  return all;
}

}  // namespace testsupport
