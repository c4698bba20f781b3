// Writing one 100-field data point with the platform writer, next to
// nlohmann::json dump() of the same document as the baseline; the ratio of
// the two is printed at the end of the run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "sdk/core/json.h"

namespace {

constexpr int kFields = 100;

std::string tagName(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "tag_%03d", i);
  return buf;
}

// Mixed kinds as a poll produces them after conversion: mostly floats, some
// integers, texts, flags and byte strings.
core::Map makeFields() {
  core::Map m;
  for (int i = 0; i < kFields; ++i) {
    std::string k = tagName(i);
    switch (i % 8) {
      case 0: m.emplace(k, core::Value(20.5 + i * 0.37)); break;
      case 1: m.emplace(k, core::Value(static_cast<float>(i) / 3.0f)); break;
      case 2: m.emplace(k, core::Value(static_cast<int16_t>(-i * 7))); break;
      case 3: m.emplace(k, core::Value(static_cast<uint64_t>(i) * 1000003ULL)); break;
      case 4: m.emplace(k, core::Value("运行 <ok> & " + std::to_string(i))); break;
      case 5: m.emplace(k, core::Value(i % 3 == 0)); break;
      case 6: m.emplace(k, core::Value(core::Bytes{0x01, 0xab, static_cast<uint8_t>(i), 0x00})); break;
      default: m.emplace(k, core::Value(1e-9 * (i + 1))); break;
    }
  }
  return m;
}

nlohmann::json toNlohmann(const core::Value& v) {
  using core::Kind;
  switch (v.kind()) {
    case Kind::Bool: return v.get<bool>();
    case Kind::Int16: return v.get<int16_t>();
    case Kind::Uint64: return v.get<uint64_t>();
    case Kind::Float32: return v.get<float>();
    case Kind::Float64: return v.get<double>();
    case Kind::String: return v.get<std::string>();
    case Kind::Bytes: return core::json::Base64(v.get<core::Bytes>());
    case Kind::Map: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& [k, item] : v.get<core::Map>()) o[k] = toNlohmann(item);
      return o;
    }
    default: return nullptr;
  }
}

const core::Value& document() {
  static const core::Value doc = core::Map{{"id", "device-001"},
                                           {"cid", ""},
                                           {"source", "device"},
                                           {"fields", makeFields()},
                                           {"time", static_cast<int64_t>(1700000000000)}};
  return doc;
}

void BM_PlatformWriter(benchmark::State& state) {
  const core::Value& doc = document();
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = core::json::Marshal(doc);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_PlatformWriter);

void BM_NlohmannDumpBaseline(benchmark::State& state) {
  const nlohmann::json doc = toNlohmann(document());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = doc.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_NlohmannDumpBaseline);

// Keeps the console output and remembers the per-iteration times to print the
// ratio of our writer against the baseline.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With --benchmark_repetitions the median stands for the benchmark.
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && !medians_.count(r.run_name.function_name)) {
        times_[r.run_name.function_name] = r.GetAdjustedCPUTime();
      } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians_.insert(r.run_name.function_name);
        times_[r.run_name.function_name] = r.GetAdjustedCPUTime();
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ours = times_.find("BM_PlatformWriter");
    auto base = times_.find("BM_NlohmannDumpBaseline");
    if (ours != times_.end() && base != times_.end() && base->second > 0) {
      std::printf("ratio platform writer / nlohmann dump (CPU time): %.2f\n", ours->second / base->second);
    }
  }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
