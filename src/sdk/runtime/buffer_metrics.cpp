/*
 * Turns one snapshot of the store-and-forward counters into Prometheus families. A constant table
 * ties each series name to its help text, type and the counter it reads, and both the collected
 * families and the list of names are built from it, so they agree in content and order. A mutex
 * guards the source callback, which can be replaced while another thread collects.
 */
#include "sdk/runtime/buffer_metrics.h"

namespace runtime {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// One row per series. The lambdas capture nothing, which is what lets them convert to the plain
// function pointer `value`; a new series needs only a new row.
struct Family {
  const char* name;
  const char* help;
  MetricType type;
  double (*value)(const BufferCounters&);
};

constexpr Family kFamilies[] = {
    {"s7_driver_buffer_messages", "Messages kept on disk, waiting for the bus.", MetricType::Gauge,
     [](const BufferCounters& c) { return double(c.messages); }},
    {"s7_driver_buffer_bytes", "Payload and topic bytes kept on disk.", MetricType::Gauge,
     [](const BufferCounters& c) { return double(c.bytes); }},
    {"s7_driver_buffer_oldest_age_seconds", "Age of the oldest kept message; 0 when none is kept.", MetricType::Gauge,
     [](const BufferCounters& c) { return c.oldestAgeSeconds; }},
    {"s7_driver_buffer_kept_total", "Messages the bus did not take that were kept on disk.", MetricType::Counter,
     [](const BufferCounters& c) { return double(c.kept); }},
    {"s7_driver_buffer_replayed_total", "Kept messages the bus accepted later.", MetricType::Counter,
     [](const BufferCounters& c) { return double(c.replayed); }},
    {"s7_driver_buffer_dropped_total", "Kept messages dropped by maxBytes, maxAge or a full disk.",
     MetricType::Counter, [](const BufferCounters& c) { return double(c.dropped); }},
    {"s7_driver_buffer_write_failures_total", "Messages that could not be kept (store not open or not writable).",
     MetricType::Counter, [](const BufferCounters& c) { return double(c.writeFailures); }},
};

}  // namespace

void BufferMetrics::SetSource(std::function<BufferCounters()> source) {
  std::lock_guard lock(mu_);
  source_ = std::move(source);
}

std::vector<MetricFamily> BufferMetrics::Collect() const {
  BufferCounters c;
  {
    // The source runs under the lock, so once SetSource returns, the previous source is neither
    // running nor called again. The source must not call SetSource or Collect on this object,
    // since the mutex is not recursive.
    std::lock_guard lock(mu_);
    if (source_) c = source_();
  }
  std::vector<MetricFamily> out;
  for (const auto& f : kFamilies) {
    ClientMetric m;
    // A metric has a separate member for each type, and the value must go into the one that
    // matches the family's type.
    if (f.type == MetricType::Counter) {
      m.counter.value = f.value(c);
    } else {
      m.gauge.value = f.value(c);
    }
    out.push_back(MetricFamily{f.name, f.help, f.type, {m}});
  }
  return out;
}

std::vector<std::string> BufferMetrics::FamilyNames() {
  std::vector<std::string> names;
  for (const auto& f : kFamilies) names.emplace_back(f.name);
  return names;
}

}  // namespace runtime
