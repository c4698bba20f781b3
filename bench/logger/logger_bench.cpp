// Cost of one written JSON info line against a debug line that the level
// filters out; the ratio shows how little a disabled line costs.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "sdk/logger/logger.h"
#include "sdk/logger/sink.h"
#include "times_reporter.h"

namespace {

class NullSink final : public logger::Sink {
 public:
  void WriteLine(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

logger::Logger jsonLogger() {
  logger::Config cfg;
  cfg.Format = "json";
  cfg.Level = 4;
  cfg.Syslog = logger::Syslog{"p1-s7svc-d9", "p1"};
  core::Context ctx = logger::NewTDMContext(core::Context(), "table1", "device1", "数据采集");
  return logger::NewLogger(cfg, std::make_shared<NullSink>()).WithContext(ctx);
}

void BM_InfoLineJson(benchmark::State& state) {
  logger::Logger log = jsonLogger();
  int64_t i = 0;
  for (auto _ : state) log.Infof("数据采集: table={} device={} 读取成功 {}", "table1", "device1", ++i);
}
BENCHMARK(BM_InfoLineJson);

void BM_DisabledDebugLine(benchmark::State& state) {
  logger::Logger log = jsonLogger();
  int64_t i = 0;
  for (auto _ : state) log.Debugf("数据采集: table={} device={} 读取成功 {}", "table1", "device1", ++i);
  benchmark::DoNotOptimize(i);
}
BENCHMARK(BM_DisabledDebugLine);

// Prints the written line's cost as a multiple of the disabled line's.
class RatioReporter : public benchcommon::TimesReporter {
 public:
  RatioReporter() : TimesReporter(Clock::Cpu, OO_Tabular) {}
  void Finalize() override {
    TimesReporter::Finalize();
    double on = Time("BM_InfoLineJson"), off = Time("BM_DisabledDebugLine");
    if (on > 0 && off > 0) std::printf("written info line / disabled debug line (CPU): %.0fx\n", on / off);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
