// kafka-mock-host: a librdkafka mock cluster of one broker in a process of its
// own, so that a test can take the bus down and bring it back like a real
// broker. Prints "bootstraps <host:port>" once serving; SIGUSR1 takes the
// broker down (connections dropped, new ones refused), SIGUSR2 brings it up;
// SIGINT/SIGTERM end it. Each change is confirmed by a line ("down", "up").
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <signal.h>

#include <cstdio>
#include <initializer_list>

int main() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGUSR1, SIGUSR2, SIGINT, SIGTERM}) sigaddset(&set, s);
  // Blocked before the mock's threads start, so only sigwait takes them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (!rk) {
    std::fprintf(stderr, "rd_kafka_new: %s\n", err);
    return 1;
  }
  rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(rk, 1);
  if (!cluster) {
    std::fprintf(stderr, "no mock cluster\n");
    return 1;
  }
  for (const char* topic : {"data", "logs"}) rd_kafka_mock_topic_create(cluster, topic, 1, 1);
  std::printf("bootstraps %s\n", rd_kafka_mock_cluster_bootstraps(cluster));
  std::fflush(stdout);

  for (;;) {
    int sig = 0;
    sigwait(&set, &sig);
    if (sig == SIGUSR1) {
      rd_kafka_mock_broker_set_down(cluster, -1);
      std::printf("down\n");
    } else if (sig == SIGUSR2) {
      rd_kafka_mock_broker_set_up(cluster, -1);
      std::printf("up\n");
    } else {
      break;
    }
    std::fflush(stdout);
  }
  rd_kafka_mock_cluster_destroy(cluster);
  rd_kafka_destroy(rk);
  return 0;
}
