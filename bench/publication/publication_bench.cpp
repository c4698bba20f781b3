// Cost of publishing one 100-tag point, and the shares of its two main parts:
// the decimal conversion with range rules, and the JSON serialisation. The
// shares are printed after the run as ratios of the CPU times measured in
// that run (CPU time: wall time on a shared machine measures the neighbours).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "sdk/convert/convert_tag.h"
#include "sdk/convert/plain_value.h"
#include "sdk/runtime/app.h"
#include "sdk/runtime/publication/publication.h"
#include "times_reporter.h"

namespace {

constexpr int kTags = 100;

// Keeps only a count: the bus itself is not what is measured.
class CountingMQ : public mq::MQ {
 public:
  void AddCallback(std::shared_ptr<mq::Callback>) override {}
  core::Error Consume(const core::Context&, const std::vector<std::string>&, int, mq::Handler) override { return {}; }
  core::Error UnSubscription(const core::Context&, const std::vector<std::string>&) override { return {}; }
  core::Error Publish(const core::Context&, const std::vector<std::string>&, const core::Bytes& payload) override {
    bytes += payload.size();
    return {};
  }
  std::atomic<size_t> bytes{0};
};

entity::Tag scaledTag(const std::string& id, int i) {
  entity::Tag t;
  t.ID = id;
  t.TagValue = entity::TagValue{0.0, 100.0, 0.0, 27648.0};
  t.Fixed = 2;
  if (i % 2 == 0) {
    t.Range = entity::Range{"", 0.0, 100.0, {}, "boundary", std::nullopt, ""};
  } else {
    t.Range =
        entity::Range{"valid",      std::nullopt,
                      std::nullopt, {entity::RangeCondition{"rate", "range", -10.0, 10.0, std::nullopt, true, ""}},
                      "boundary",   std::nullopt,
                      "save"};
  }
  return t;
}

// 50 tags with scaling and range rules (int16 and float readings), then
// plain floats, booleans, texts and byte strings.
entity::Point makePoint(int iteration) {
  entity::Point p;
  p.Table = "t1";
  p.ID = "d1";
  p.UnixTime = 1700000000000;
  for (int i = 0; i < kTags; ++i) {
    entity::Field f;
    f.Tag.ID = "tag" + std::to_string(i);
    int wobble = (iteration * 7 + i) % 50;
    if (i < 25) {
      f.Tag = scaledTag(f.Tag.ID, i);
      f.Value = core::Value(int16_t(13000 + wobble * 20));
    } else if (i < 50) {
      f.Tag = scaledTag(f.Tag.ID, i);
      f.Value = core::Value(13000.25 + wobble);
    } else if (i < 70) {
      f.Value = core::Value(float(i) * 0.1f);
    } else if (i < 80) {
      f.Value = core::Value(i % 2 == 0);
    } else if (i < 90) {
      f.Value = core::Value("state-" + std::to_string(i));
    } else {
      f.Value = core::Value(core::Bytes{uint8_t(i), 0xAB, 0x01});
    }
    p.Fields.push_back(std::move(f));
  }
  return p;
}

runtime::Config& benchConfig() {
  static runtime::Config cfg = [] {
    runtime::Config c;
    c.Project = "p";
    c.MQ.Timeout = std::chrono::seconds(5);
    return c;
  }();
  return cfg;
}

void BM_PublishPoint(benchmark::State& state) {
  auto bus = std::make_shared<CountingMQ>();
  runtime::Application a(benchConfig(), bus, nullptr);
  std::vector<entity::Point> points;
  for (int k = 0; k < 8; ++k) points.push_back(makePoint(k));
  size_t n = 0;
  for (auto _ : state) {
    core::Error err = a.WritePoints(core::Context(), points[n++ % points.size()]);
    if (err) state.SkipWithError(err.Message().c_str());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kTags);
  state.counters["bytes_per_point"] = double(bus->bytes.load()) / double(state.iterations());
}
BENCHMARK(BM_PublishPoint);

// The numeric path of the same point as publication takes it: plain readings
// straight to their float, the others through the exact decimal, scaling,
// rounding and range rules (bounds converted once, as publication keeps them)
// and back to a float.
void BM_DecimalConversion(benchmark::State& state) {
  entity::Point p = makePoint(0);
  std::optional<convert::Decimal> pre = convert::Decimal(50);
  std::vector<std::optional<convert::RangeBounds>> bounds;
  for (const auto& f : p.Fields) {
    bounds.push_back(f.Tag.Range ? std::optional<convert::RangeBounds>(*f.Tag.Range) : std::nullopt);
  }
  for (auto _ : state) {
    for (size_t i = 0; i < p.Fields.size(); ++i) {
      const entity::Field& f = p.Fields[i];
      if (!f.Value.is_integer() && !f.Value.is_float()) continue;
      if (convert::IsPlain(f.Tag)) {
        benchmark::DoNotOptimize(convert::PlainFloat64(f.Value));
        continue;
      }
      auto raw = convert::DecimalOf(f.Value);
      const convert::RangeBounds* b = bounds[i] ? &*bounds[i] : nullptr;
      convert::RangeResult r = convert::Range(f.Tag.Range, b, pre, convert::Value(f.Tag, *raw));
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kTags);
}
BENCHMARK(BM_DecimalConversion);

// Serialisation of the finished message.
void BM_PointJson(benchmark::State& state) {
  entity::WritePoint wp{"d1", "", "device", {}, 1700000000000, std::nullopt};
  entity::Point p = makePoint(0);
  for (int i = 0; i < kTags; ++i) {
    const auto& v = p.Fields[i].Value;
    core::Value out = v.kind() == core::Kind::String  ? v
                      : v.kind() == core::Kind::Bytes ? core::Value("hex__01ab02")
                                                      : core::Value(50.123 + i);
    wp.Fields.emplace(p.Fields[i].Tag.ID, std::move(out));
  }
  for (auto _ : state) {
    core::json::Writer w;
    benchmark::DoNotOptimize(entity::Write(w, wp));
    benchmark::DoNotOptimize(w.str().data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kTags);
}
BENCHMARK(BM_PointJson);

// Baseline: the same 100 readings as plain floats with no rules, so the rules'
// cost shows as a ratio.
void BM_PublishPlainPoint(benchmark::State& state) {
  auto bus = std::make_shared<CountingMQ>();
  runtime::Application a(benchConfig(), bus, nullptr);
  entity::Point p = makePoint(0);
  for (int i = 0; i < kTags; ++i) {
    p.Fields[i].Tag = entity::Tag{};
    p.Fields[i].Tag.ID = "tag" + std::to_string(i);
    p.Fields[i].Value = core::Value(double(i) + 0.5);
  }
  for (auto _ : state) {
    core::Error err = a.WritePoints(core::Context(), p);
    if (err) state.SkipWithError(err.Message().c_str());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kTags);
}
BENCHMARK(BM_PublishPlainPoint);

class ShareReporter : public benchcommon::TimesReporter {
 public:
  ShareReporter() : TimesReporter(Clock::Cpu) {}
  void Finalize() override {
    TimesReporter::Finalize();
    double total = Time("BM_PublishPoint");
    if (total <= 0) return;
    std::printf("\nper tag (100-tag point): %.1f ns\n", total / kTags);
    std::printf("decimal conversion share: %.1f %%\n", 100 * Time("BM_DecimalConversion") / total);
    std::printf("JSON serialisation share: %.1f %%\n", 100 * Time("BM_PointJson") / total);
    if (double plain = Time("BM_PublishPlainPoint"); plain > 0) {
      std::printf("mixed point with rules / plain point without rules: %.2f\n", total / plain);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ShareReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
