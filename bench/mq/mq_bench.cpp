// Publishing 1-KiB data points through each bus on loopback, against a
// baseline of the same bytes written through a loopback TCP connection.
// The brokers are started here and stopped at the end.
#include <benchmark/benchmark.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>

#include "sdk/logger/logger.h"
#include "sdk/mq/mq.h"
#include "support/brokers.h"

namespace {

// The socket loops below use a literal 1024 for this size, so the two must change together.
const core::Bytes kPoint(1024, 'x');
// Set once in main before the benchmarks run. While it is 0, publishLoop leaves out the x_loopback
// counter.
double gBaselineNanos = 0;  // per 1-KiB loopback write+read

struct Brokers {
  testsupport::Mosquitto mosquitto;
  testsupport::RabbitMq rabbit;
  rd_kafka_t* rk = nullptr;
  rd_kafka_mock_cluster_t* kafka = nullptr;
  mq::Bus mqtt, amqp, kafkaBus;

  // Order matters: the buses are closed while their brokers still run, then the mock cluster goes,
  // then the handle it was created on. The mosquitto and rabbit members are destroyed after this
  // body.
  ~Brokers() {
    for (auto* b : {&mqtt, &amqp, &kafkaBus}) {
      // A bus that was not opened, or whose open failed, has nothing to clean up.
      if (b->clean) b->clean();
    }
    if (kafka) rd_kafka_mock_cluster_destroy(kafka);
    if (rk) rd_kafka_destroy(rk);
  }
};
Brokers* gBrokers = nullptr;

// Averages 20000 passes of writing 1 KiB into one end of a Unix socket pair and reading it from
// the other. Returns 0 if the pair cannot be created.
double measureLoopbackNanos() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  std::vector<uint8_t> buf(1024);
  constexpr int kN = 20000;
  auto start = std::chrono::steady_clock::now();
  // One thread can play both sides because 1 KiB fits in the socket buffer, so write returns
  // before anything is read.
  for (int i = 0; i < kN; ++i) {
    if (write(sv[0], kPoint.data(), kPoint.size()) != 1024) break;
    size_t got = 0;
    // A stream socket may hand over fewer bytes than asked for, so the reads add up until the
    // whole point is there.
    while (got < 1024) {
      ssize_t r = read(sv[1], buf.data() + got, 1024 - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
  }
  auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  close(sv[0]);
  close(sv[1]);
  return ns / kN;
}

void publishLoop(benchmark::State& state, mq::Bus& bus, const core::Context& ctx) {
  if (!bus.mq) {
    state.SkipWithError("bus not available");
    return;
  }
  timespec cpu0{}, cpu1{};
  // Read by hand around the loop, because the library's own CPU column covers just the benchmark
  // thread by default.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (auto err = bus.mq->Publish(ctx, {"data", "p1", "t1", "d1"}, kPoint)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
  // CPU of the whole process (client library threads included), not the broker's.
  double cpuNs = (cpu1.tv_sec - cpu0.tv_sec) * 1e9 + (cpu1.tv_nsec - cpu0.tv_nsec);
  // For example, 1.5e9 ns of CPU time over 10000 messages gives 150 us per message. With several
  // client threads this can exceed the wall time per message.
  if (state.iterations() > 0)
    state.counters["proc_cpu_us_per_msg"] = cpuNs / 1e3 / static_cast<double>(state.iterations());
  // kIsRate makes the library divide the count by the elapsed time, which is wall time for
  // benchmarks registered with UseRealTime.
  state.counters["msgs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // At 50000 ns per message and a baseline of 2000 ns, the counter shows 25.
  if (gBaselineNanos > 0 && state.iterations() > 0) {
    state.counters["x_loopback"] = ns / static_cast<double>(state.iterations()) / gBaselineNanos;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPoint.size()));
}

void BM_Loopback1KiB(benchmark::State& state) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  std::vector<uint8_t> buf(1024);
  for (auto _ : state) {
    benchmark::DoNotOptimize(write(sv[0], kPoint.data(), kPoint.size()));
    size_t got = 0;
    while (got < 1024) got += static_cast<size_t>(read(sv[1], buf.data() + got, 1024 - got));
  }
  close(sv[0]);
  close(sv[1]);
  state.counters["msgs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Loopback1KiB);

void BM_PublishMqtt(benchmark::State& state) { publishLoop(state, gBrokers->mqtt, core::Context()); }
// Wall time decides how many iterations run, since a publisher waiting for its broker uses little
// CPU time.
BENCHMARK(BM_PublishMqtt)->UseRealTime();

void BM_PublishAmqp(benchmark::State& state) { publishLoop(state, gBrokers->amqp, core::Context()); }
BENCHMARK(BM_PublishAmqp)->UseRealTime();

void BM_PublishKafka(benchmark::State& state) { publishLoop(state, gBrokers->kafkaBus, core::Context()); }
BENCHMARK(BM_PublishKafka)->UseRealTime();

// A failure is printed and gives an empty Bus. publishLoop then marks that one benchmark as
// skipped and the others still run.
mq::Bus open(mq::Config cfg) {
  auto bus = mq::NewMQ(cfg);
  if (!bus.ok()) {
    std::fprintf(stderr, "%s bus: %s\n", cfg.Type.c_str(), bus.error().Message().c_str());
    return {};
  }
  return *bus;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  logger::SetLevel(3);  // warnings and errors only: the bus logs per subscription, not per message
  // Measured before the brokers start, so they do not compete for the CPU during the baseline.
  gBaselineNanos = measureLoopbackNanos();
  auto brokers = std::make_unique<Brokers>();
  gBrokers = brokers.get();
  if (brokers->mosquitto.Start()) {
    mq::Config c;
    c.Type = "mqtt";
    c.MQTT = {brokers->mosquitto.host(), brokers->mosquitto.port(), "", "", 60, 5, 4, {}};
    brokers->mqtt = open(c);
  }
  if (brokers->rabbit.Start()) {
    mq::Config c;
    c.Type = "rabbit";
    c.Rabbit.Host = brokers->rabbit.host();
    c.Rabbit.Port = brokers->rabbit.port();
    c.Rabbit.Username = "guest";
    c.Rabbit.Password = "guest";
    c.Rabbit.Exchange = "amq.topic";
    brokers->amqp = open(c);
  }
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
  // This handle only hosts the mock cluster. The bus is given nothing but the cluster's bootstrap
  // address.
  brokers->rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (brokers->rk) {
    brokers->kafka = rd_kafka_mock_cluster_new(brokers->rk, 1);
    rd_kafka_mock_topic_create(brokers->kafka, "data", 4, 1);
    mq::Config c;
    c.Type = "kafka";
    c.Kafka.Brokers = {rd_kafka_mock_cluster_bootstraps(brokers->kafka)};
    brokers->kafkaBus = open(c);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs ~Brokers before main returns. From here on gBrokers points to a destroyed object, so no
  // benchmark may run after it.
  brokers.reset();
  return 0;
}
