/*
 * Reads the running process's own figures from Linux's /proc and turns them into metric families.
 * The parse functions work on text alone and return nullopt when a needed field is missing or is
 * not a plain number. Collect reads the files, feeds them to the parsers and leaves out each
 * metric whose source failed, so a scrape gets fewer series rather than false zeros.
 */
#include "sdk/runtime/process_metrics.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace runtime {
namespace {

// A file that cannot be opened yields an empty string, which the parsers answer with nullopt.
std::string readFile(const char* path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The whole text must be digits: from_chars stops at the first other character, so the end check
// refuses "12kB", and an empty string is an error too.
std::optional<uint64_t> number(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

prometheus::MetricFamily gauge(const char* name, const char* help, double v,
                               prometheus::MetricType type = prometheus::MetricType::Gauge) {
  prometheus::MetricFamily f{name, help, type, {}};
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = v;
  } else {
    m.gauge.value = v;
  }
  f.metric.push_back(std::move(m));
  return f;
}

}  // namespace

std::optional<ProcStat> ParseProcStat(const std::string& text, long ticks, long page) {
  // The name is parenthesised and may itself hold ") ": the fields start
  // after the last one.
  const auto close = text.rfind(')');
  // Ticks is a divisor further down, and sysconf reports failure as -1, so both settings must be
  // positive.
  if (close == std::string::npos || ticks <= 0 || page <= 0) return std::nullopt;
  std::vector<std::string_view> f;
  std::string_view rest(text);
  rest.remove_prefix(close + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    f.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  // f[0] is field 3 (state) of proc(5).
  auto field = [&](size_t n) { return n - 3 < f.size() ? number(f[n - 3]) : std::nullopt; };
  // Numbers are the 1-based fields of proc(5). The pid and the name come before the split, so
  // field 14 is read from f[11].
  auto utime = field(14), stime = field(15), threads = field(20), start = field(22), vsize = field(23), rss = field(24);
  if (!utime || !stime || !threads || !start || !vsize || !rss) return std::nullopt;
  ProcStat s;
  // Both times are in clock ticks: 250 user and 50 system ticks at 100 per second give 3.0
  // seconds.
  s.cpuSeconds = static_cast<double>(*utime + *stime) / static_cast<double>(ticks);
  s.startSeconds = static_cast<double>(*start) / static_cast<double>(ticks);
  s.threads = *threads;
  s.virtualBytes = *vsize;
  // The kernel reports rss in pages: 1000 pages of 4096 bytes are 4096000 bytes.
  s.residentBytes = *rss * static_cast<uint64_t>(page);
  return s;
}

std::optional<uint64_t> ParseBootTime(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) == 0) return number(std::string_view(line).substr(6));
  }
  return std::nullopt;
}

std::optional<uint64_t> ParseMaxFds(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    // 14 is the length of "Max open files". The stream skips the padding and takes the first
    // column, the soft limit; "unlimited" is then refused by number().
    std::istringstream cols(line.substr(14));
    std::string soft;
    cols >> soft;
    return number(soft);
  }
  return std::nullopt;
}

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  std::vector<prometheus::MetricFamily> out;
  auto stat = ParseProcStat(readFile("/proc/self/stat"), sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE));
  if (stat) {
    out.push_back(gauge("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                        stat->cpuSeconds, prometheus::MetricType::Counter));
    out.push_back(gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
                        static_cast<double>(stat->residentBytes)));
    out.push_back(gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                        static_cast<double>(stat->virtualBytes)));
    out.push_back(gauge("process_threads", "Number of OS threads in the process.", static_cast<double>(stat->threads)));
    // Needs both files: the process's start counts from boot, so it becomes Unix time only once
    // the boot time is added.
    if (auto boot = ParseBootTime(readFile("/proc/stat"))) {
      out.push_back(gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                          static_cast<double>(*boot) + stat->startSeconds));
    }
  }
  std::error_code ec;
  double fds = 0;
  // The error_code overloads keep a listing failure from throwing; it ends the loop, and the gauge
  // is then left out.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++fds;
  }
  // The directory's own descriptor was open while it was listed.
  if (!ec && fds > 0) out.push_back(gauge("process_open_fds", "Number of open file descriptors.", fds - 1));
  if (auto max = ParseMaxFds(readFile("/proc/self/limits"))) {
    out.push_back(gauge("process_max_fds", "Maximum number of open file descriptors.", static_cast<double>(*max)));
  }
  return out;
}

}  // namespace runtime
