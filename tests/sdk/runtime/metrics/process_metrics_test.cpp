/*
 * Runs the parsers for the process files under /proc on fixed text, then runs the collector on the
 * test process itself. Tick rate and page size are passed in as arguments, which keeps the
 * expected numbers independent of the machine. Broken text must give no value at all, not a partly
 * filled one.
 */
#include "sdk/runtime/process_metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace runtime {
namespace {

// Field 2 holds blanks and parentheses; the fields that matter: utime 14,
// stime 15, num_threads 20, starttime 22, vsize 23, rss 24.
const std::string kStat =
    "4242 (s7 (drv) x) S 1 4242 4242 0 -1 4194560 900 0 0 0 250 150 0 0 20 0 9 0 12345 104857600 2560 "
    "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0\n";

TEST(ProcessMetrics, ParsesStatPastANameWithParentheses) {
  // With 100 ticks a second, (250 + 150) / 100 gives 4.0 CPU seconds and 12345 / 100 gives a start
  // 123.45 seconds after boot. Resident memory is counted in pages, hence 2560 times 4096.
  auto s = ParseProcStat(kStat, 100, 4096);
  ASSERT_TRUE(s);
  EXPECT_DOUBLE_EQ(s->cpuSeconds, 4.0);
  EXPECT_EQ(s->threads, 9u);
  EXPECT_DOUBLE_EQ(s->startSeconds, 123.45);
  EXPECT_EQ(s->virtualBytes, 104857600u);
  EXPECT_EQ(s->residentBytes, 2560u * 4096u);
}

TEST(ProcessMetrics, RefusesBrokenInput) {
  // The last case is cut just before the start time, so the fields ahead of it are present and the
  // text must still be refused.
  const std::string cases[] = {"", "4242 no name field", "4242 (x) S 1 2 3", kStat.substr(0, kStat.find(" 12345"))};
  for (const auto& c : cases) EXPECT_FALSE(ParseProcStat(c, 100, 4096)) << c;
  // The tick rate is a divisor, so zero is refused.
  EXPECT_FALSE(ParseProcStat(kStat, 0, 4096));
}

TEST(ProcessMetrics, BootTimeAndOpenFileLimit) {
  EXPECT_EQ(ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1765800000\nprocesses 9\n"), 1765800000u);
  EXPECT_FALSE(ParseBootTime("cpu 1 2\n"));
  const std::string limits =
      "Limit                     Soft Limit           Hard Limit           Units     \n"
      "Max processes             95066                95066                processes \n"
      "Max open files            1024                 524288               files     \n";
  // The soft limit is taken, not the hard one; `unlimited` has no number and gives no value.
  EXPECT_EQ(ParseMaxFds(limits), 1024u);
  EXPECT_FALSE(ParseMaxFds("Max open files            unlimited            unlimited            files\n"));
}

TEST(ProcessMetrics, CollectsThisProcess) {
  std::map<std::string, double> got;
  for (const auto& f : ProcessCollector().Collect()) {
    ASSERT_EQ(f.metric.size(), 1u) << f.name;
    // The value sits in a different member for counters and gauges.
    got[f.name] = f.type == prometheus::MetricType::Counter ? f.metric[0].counter.value : f.metric[0].gauge.value;
  }
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
                           "process_threads", "process_start_time_seconds", "process_open_fds", "process_max_fds"}) {
    EXPECT_TRUE(got.count(name)) << name;
  }
  EXPECT_GT(got["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GE(got["process_threads"], 1);
  EXPECT_GE(got["process_open_fds"], 3);  // stdin, stdout, stderr at least
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(got["process_start_time_seconds"], now + 1);
  // A start time left relative to boot would be far too small and fail here.
  EXPECT_GT(got["process_start_time_seconds"], now - 24 * 3600 * 365);
}

}  // namespace
}  // namespace runtime
