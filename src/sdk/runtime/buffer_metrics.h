#pragma once
// Series of the store and forward: what is kept now, and what was kept,
// replayed and dropped since the start. Zero while buffering is off.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <prometheus/metric_family.h>

namespace runtime {

struct BufferCounters {
  uint64_t messages = 0;
  uint64_t bytes = 0;
  double oldestAgeSeconds = 0;
  uint64_t kept = 0;
  uint64_t replayed = 0;
  uint64_t dropped = 0;
  uint64_t writeFailures = 0;
};

class BufferMetrics {
 public:
  // Where the counters come from while a store exists; null when none does.
  void SetSource(std::function<BufferCounters()> source);
  std::vector<prometheus::MetricFamily> Collect() const;
  static std::vector<std::string> FamilyNames();

 private:
  mutable std::mutex mu_;
  std::function<BufferCounters()> source_;
};

}  // namespace runtime
