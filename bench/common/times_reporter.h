#pragma once
// Console output of a benchmark run that also keeps each benchmark's time per
// iteration, so that a bench can print ratios between its benchmarks at the end.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace benchcommon {

class TimesReporter : public benchmark::ConsoleReporter {
 public:
  enum class Clock { Cpu, Real };
  explicit TimesReporter(Clock clock, OutputOptions opts = OO_Defaults) : ConsoleReporter(opts), clock_(clock) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // With --benchmark_repetitions the median stands for the benchmark.
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.error_occurred || (r.run_type == Run::RT_Aggregate && !median)) continue;
      Kept& kept = times_[r.run_name.function_name];
      if (kept.median && !median) continue;
      kept = {clock_ == Clock::Real ? r.GetAdjustedRealTime() : r.GetAdjustedCPUTime(), median};
    }
  }

 protected:
  // Time per iteration of the named benchmark; 0 when it did not run.
  double Time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second.time;
  }

 private:
  struct Kept {
    double time = 0;
    bool median = false;
  };
  Clock clock_;
  std::map<std::string, Kept> times_;
};

}  // namespace benchcommon
