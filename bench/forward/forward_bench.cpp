// The cost of store and forward: keeping a 1000-tag data point on disk (CPU
// and disk bytes per point, one commit per group), against a baseline of the
// same bytes appended to a plain file with one fdatasync per group; and the
// rate at which kept points go out again to a real mosquitto, and to Kafka's
// mock cluster with a broker some milliseconds away (against sending them
// one at a time), when the replay is not held back.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "sdk/forward/forwarder.h"
#include "sdk/forward/store.h"
#include "sdk/logger/logger.h"
#include "support/brokers.h"
#include "support/kafka_mock.h"

namespace {

// A data point as the driver writes it: {"id":..,"fields":{"tag0000":v,...},...}.
core::Bytes pointOf(int tags, int seq) {
  std::string s = R"({"id":"d0","cid":"","source":"device","fields":{)";
  for (int i = 0; i < tags; ++i) {
    if (i) s += ',';
    s += fmt::format(R"("tag{:04}":{})", i, 1234.5678 + i * 0.25 + seq);
  }
  s += fmt::format(R"(}},"time":{},"fieldTypes":null}})", 1797580000000LL + seq * 1000LL);
  return core::Bytes(s.begin(), s.end());
}

uint64_t filesBytes(const std::filesystem::path& dir) {
  uint64_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.file_size();
  return n;
}

double gBaselineNanosPerPoint[2] = {0, 0};  // batch 1, batch 10

void BM_FileAppendBaseline(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  testsupport::TempDir dir("fwd-bench");
  const auto path = dir.path() / "plain";
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
  const core::Bytes p = pointOf(1000, 1);
  int64_t points = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(::write(fd, p.data(), p.size()));
    ::fdatasync(fd);
    points += batch;
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  gBaselineNanosPerPoint[batch == 1 ? 0 : 1] = ns / double(points);
  ::close(fd);
  state.counters["point_bytes"] = double(p.size());
  state.SetItemsProcessed(points);
}

// Arguments: tags a point, points a commit.
void BM_KeepPoints(benchmark::State& state) {
  const int tags = static_cast<int>(state.range(0));
  const int batch = static_cast<int>(state.range(1));
  testsupport::TempDir dir("fwd-bench");
  auto store = forward::Store::Open(dir.path(), {4ull << 30, std::chrono::hours(24)});
  if (!store) {
    state.SkipWithError(store.error().Message().c_str());
    return;
  }
  std::vector<forward::Message> msgs;
  for (int i = 0; i < batch; ++i) msgs.push_back({{"data", "p", "t", "d" + std::to_string(i)}, pointOf(tags, i)});
  int64_t points = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto r = (*store)->Append(msgs, 1797580000000LL + points);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    points += batch;
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  state.counters["disk_bytes_per_point"] = double(filesBytes(dir.path())) / double(points);
  state.counters["payload_bytes_per_point"] = double(forward::SizeOf(msgs[0]));
  const double base = gBaselineNanosPerPoint[batch == 1 ? 0 : 1];
  if (base > 0 && tags == 1000 && batch <= 10) state.counters["x_baseline"] = (ns / double(points)) / base;
  state.SetItemsProcessed(points);
}

// Replays `points` kept points of `tags` tags through `bus` at `rate` per
// iteration and reports the rate reached.
void replayKept(benchmark::State& state, const std::shared_ptr<mq::MQ>& bus, int points, int tags, int64_t rate) {
  int64_t sent = 0;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testsupport::TempDir dir("fwd-bench");
    {
      auto store = forward::Store::Open(dir.path(), {4ull << 30, std::chrono::hours(24)});
      std::vector<forward::Message> msgs;
      for (int i = 0; i < points; ++i)
        msgs.push_back({{"data", "p", "t", "d" + std::to_string(i % 10)}, pointOf(tags, i)});
      (void)(*store)->Append(msgs, 1797580000000LL);
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    forward::Options opts;
    opts.dir = dir.path();
    opts.limits = {4ull << 30, std::chrono::hours(24)};
    opts.replayRate = rate;
    opts.timeout = std::chrono::seconds(10);
    auto f = forward::Forwarder::Start(opts, bus);
    while (f->counters().messages > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f->Stop();
    sent += points;
  }
  state.counters["replayed_per_s"] = double(sent) / seconds;
  state.SetItemsProcessed(sent);
}

// Kept points sent to mosquitto as fast as the bus takes them (replayRate far
// above what it can do); items/s is the replay rate reached.
void BM_ReplayToMosquitto(benchmark::State& state) {
  const int tags = static_cast<int>(state.range(0));
  constexpr int kPoints = 2000;
  testsupport::Mosquitto broker;
  if (!broker.Start()) {
    state.SkipWithError("mosquitto did not start");
    return;
  }
  mq::Config cfg;
  cfg.Type = "mqtt";
  cfg.MQTT.Host = "127.0.0.1";
  cfg.MQTT.Port = broker.port();
  cfg.MQTT.KeepAlive = 60;
  cfg.MQTT.ConnectTimeout = 5;
  cfg.MQTT.ProtocolVersion = 4;
  auto bus = mq::NewMQ(cfg);
  if (!bus) {
    state.SkipWithError(bus.error().Message().c_str());
    return;
  }
  replayKept(state, bus->mq, kPoints, tags, 1000000);
  bus->clean();
}

constexpr int kKafkaPoints = 1000;

// A Kafka bus to a mock cluster whose brokers answer `rttMs` later.
struct KafkaRig {
  explicit KafkaRig(int rttMs) {
    cluster.CreateTopic("data", 1);
    cluster.SetRoundTrip(rttMs);
    mq::Config cfg;
    cfg.Type = "kafka";
    cfg.Timeout = std::chrono::seconds(10);
    cfg.Kafka.Brokers = {cluster.bootstraps()};
    cfg.Kafka.Version = "2.8.0";
    auto b = mq::NewMQ(cfg);
    if (b) bus = *b;
  }
  ~KafkaRig() {
    if (bus.clean) bus.clean();
  }
  testsupport::KafkaMockCluster cluster;
  mq::Bus bus;
};

// Each point sent and its delivery report awaited before the next: what the
// replay did before it kept a slice in flight.
void BM_KafkaOneAtATime(benchmark::State& state) {
  KafkaRig rig(static_cast<int>(state.range(0)));
  if (!rig.bus.mq) {
    state.SkipWithError("no kafka bus");
    return;
  }
  const core::Bytes p = pointOf(10, 1);
  int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kKafkaPoints; ++i) {
      if (auto err = rig.bus.mq->Publish(core::Context::Background(), {"data", "p", "t", "d"}, p)) {
        state.SkipWithError(err.Message().c_str());
        return;
      }
    }
    sent += kKafkaPoints;
  }
  state.counters["sent_per_s"] = benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(sent);
}

void BM_ReplayToKafkaMock(benchmark::State& state) {
  KafkaRig rig(static_cast<int>(state.range(0)));
  if (!rig.bus.mq) {
    state.SkipWithError("no kafka bus");
    return;
  }
  replayKept(state, rig.bus.mq, kKafkaPoints, 10, state.range(1));
}

BENCHMARK(BM_FileAppendBaseline)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond)->MinTime(2);
// 1000 tags alone and ten together; 2,000 devices of 20 tags a second in
// groups of 100; points of ~150 KB (7,500 tags) ten a second.
BENCHMARK(BM_KeepPoints)
    ->Args({1000, 1})
    ->Args({1000, 10})
    ->Args({20, 100})
    ->Args({7500, 10})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2);
BENCHMARK(BM_ReplayToMosquitto)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
// Argument: the brokers' round trip in milliseconds.
BENCHMARK(BM_KafkaOneAtATime)->Arg(0)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
// Arguments: the round trip, and replayRate (the default 500, or not limiting).
BENCHMARK(BM_ReplayToKafkaMock)
    ->Args({0, 1000000})
    ->Args({5, 1000000})
    ->Args({5, 500})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  logger::SetLevel(3);  // warnings and errors: the store logs its opening per iteration
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
