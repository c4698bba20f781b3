#pragma once
// The standard process_* metrics read from /proc, as a collectable; the
// metrics library's core has none of its own.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

namespace runtime {

struct ProcStat {
  double cpuSeconds = 0;    // user + system
  double startSeconds = 0;  // since boot
  uint64_t threads = 0;
  uint64_t virtualBytes = 0;
  uint64_t residentBytes = 0;
};

// Parses the text of /proc/<pid>/stat; the name field may hold blanks and
// parentheses. `ticks` is clock ticks per second, `page` the page size.
std::optional<ProcStat> ParseProcStat(const std::string& text, long ticks, long page);
// The boot time (btime) from the text of /proc/stat.
std::optional<uint64_t> ParseBootTime(const std::string& text);
// The soft limit of "Max open files" from the text of /proc/<pid>/limits;
// nullopt when unlimited or missing.
std::optional<uint64_t> ParseMaxFds(const std::string& text);

class ProcessCollector : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override;
};

}  // namespace runtime
