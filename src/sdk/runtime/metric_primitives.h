#pragma once
// Lock-free counters and a fixed-bucket duration histogram for the paths that
// run every poll. The library's own histogram takes a mutex per observation,
// which the poll path must not pay; these only touch atomics and are read out
// into the library's metric records when scraped.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

#include <prometheus/client_metric.h>

namespace runtime {

class AtomicCounter {
 public:
  void Add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class AtomicGauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  double Get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Upper bounds in seconds shared by every duration histogram: PLC reads on a
// plant network take milliseconds, a stalled one runs into its time-out.
inline constexpr std::array<double, 12> kDurationBuckets{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                         0.1,   0.25,   0.5,   1,    2.5,   10};

class DurationHistogram {
 public:
  void Observe(std::chrono::nanoseconds d) {
    const int64_t ns = d.count() < 0 ? 0 : d.count();
    const double s = static_cast<double>(ns) / 1e9;
    size_t i = 0;
    while (i < kDurationBuckets.size() && s > kDurationBuckets[i]) ++i;
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    sumNs_.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
  }

  // Cumulative buckets up to +Inf. Read while observations go on, the count
  // and the buckets may differ by the observations in flight; the count is
  // taken from the buckets so the record stays self-consistent.
  prometheus::ClientMetric::Histogram Snapshot() const {
    prometheus::ClientMetric::Histogram h;
    uint64_t cumulative = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
      cumulative += counts_[i].load(std::memory_order_relaxed);
      const double bound = i < kDurationBuckets.size() ? kDurationBuckets[i] : std::numeric_limits<double>::infinity();
      h.bucket.push_back({cumulative, bound});
    }
    h.sample_count = cumulative;
    h.sample_sum = static_cast<double>(sumNs_.load(std::memory_order_relaxed)) / 1e9;
    return h;
  }

 private:
  std::array<std::atomic<uint64_t>, kDurationBuckets.size() + 1> counts_{};
  std::atomic<uint64_t> sumNs_{0};
};

}  // namespace runtime
