// Writing one 100-field data point with the platform writer, next to
// nlohmann::json dump() of the same document as the baseline; the ratio of
// the two is printed at the end of the run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "sdk/core/json.h"
#include "times_reporter.h"

namespace {

constexpr int kFields = 100;

// Pads to three digits, so the indexes 0 to 99 give names of equal length, from tag_000 to
// tag_099.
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
    // The kind cycles with i. As 100 is 12 * 8 + 4, cases 0 to 3 occur 13 times each and the
    // others 12 times.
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

// Copies a value into nlohmann's type, calling itself for the items of a map. The baseline does
// this before its loop, so the copying is not timed.
nlohmann::json toNlohmann(const core::Value& v) {
  using core::Kind;
  switch (v.kind()) {
    case Kind::Bool: return v.get<bool>();
    case Kind::Int16: return v.get<int16_t>();
    case Kind::Uint64: return v.get<uint64_t>();
    case Kind::Float32: return v.get<float>();
    case Kind::Float64: return v.get<double>();
    case Kind::String: return v.get<std::string>();
    // Byte strings become Base64 text here, so dump() only sees a ready string.
    case Kind::Bytes: return core::json::Base64(v.get<core::Bytes>());
    case Kind::Map: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& [k, item] : v.get<core::Map>()) o[k] = toNlohmann(item);
      return o;
    }
    default: return nullptr;
  }
}

// Built on the first call and then shared. Both benchmarks call it before their loops, so building
// the fields is not part of either time.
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
  // Each pass dumps the same document, so the last length times the number of iterations is the
  // total written.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_NlohmannDumpBaseline);

// Console output plus the ratio of our writer against the baseline.
class RatioReporter : public benchcommon::TimesReporter {
 public:
  RatioReporter() : TimesReporter(Clock::Cpu) {}
  void Finalize() override {
    TimesReporter::Finalize();
    // Times are looked up by benchmark name, so renaming one of the functions means changing its
    // string here too.
    double ours = Time("BM_PlatformWriter"), base = Time("BM_NlohmannDumpBaseline");
    // Both times must be positive, which also rules out a division by zero. A result below 1 means
    // the platform writer used less CPU time: 2 us against 4 us prints 0.50.
    if (ours > 0 && base > 0) {
      std::printf("ratio platform writer / nlohmann dump (CPU time): %.2f\n", ours / base);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize takes the flags it knows out of argv. Anything left is unknown and ends the run
  // with status 1 before a measurement starts.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
