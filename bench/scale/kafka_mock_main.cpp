// s7-kafka-mock: hosts librdkafka's mock cluster (real Kafka protocol on
// loopback) in a process of its own, so several drivers and independent
// consumers can share one cluster in a benchmark.
//
//   s7-kafka-mock [--brokers N] [--topic NAME:PARTITIONS]...
//
// Prints {"event":"listening","bootstraps":"..."} once up and runs until
// SIGINT or SIGTERM.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int usage() {
  std::fprintf(stderr, "usage: s7-kafka-mock [--brokers N] [--topic NAME:PARTITIONS]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int brokers = 1;
  std::vector<std::pair<std::string, int>> topics;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--brokers") {
      brokers = std::atoi(v.c_str());
      if (brokers < 1) return usage();
    } else if (a == "--topic") {
      auto colon = v.rfind(':');
      int parts = colon == std::string::npos ? 0 : std::atoi(v.c_str() + colon + 1);
      if (colon == 0 || parts < 1) return usage();
      topics.emplace_back(v.substr(0, colon), parts);
    } else {
      return usage();
    }
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (!rk) {
    std::fprintf(stderr, "s7-kafka-mock: %s\n", err);
    return 1;
  }
  rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(rk, brokers);
  if (!cluster) {
    std::fprintf(stderr, "s7-kafka-mock: the mock cluster did not start\n");
    rd_kafka_destroy(rk);
    return 1;
  }
  for (const auto& [name, parts] : topics) {
    if (rd_kafka_mock_topic_create(cluster, name.c_str(), parts, 1) != RD_KAFKA_RESP_ERR_NO_ERROR) {
      std::fprintf(stderr, "s7-kafka-mock: topic %s not created\n", name.c_str());
      rd_kafka_mock_cluster_destroy(cluster);
      rd_kafka_destroy(rk);
      return 1;
    }
  }
  std::printf("{\"event\":\"listening\",\"bootstraps\":\"%s\"}\n", rd_kafka_mock_cluster_bootstraps(cluster));
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  rd_kafka_mock_cluster_destroy(cluster);
  rd_kafka_destroy(rk);
  return 0;
}
