// Cost of one written JSON info line against a debug line that the level
// filters out; the ratio shows how little a disabled line costs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include "sdk/logger/logger.h"
#include "sdk/logger/sink.h"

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
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) cpu_[r.benchmark_name()] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    double on = cpu_["BM_InfoLineJson"], off = cpu_["BM_DisabledDebugLine"];
    if (on > 0 && off > 0) std::printf("written info line / disabled debug line (CPU): %.0fx\n", on / off);
  }

 private:
  std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
