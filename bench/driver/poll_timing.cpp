/*
 * Collects the simulator's read times without gaps or repeats, cuts them into polls and turns them
 * into durations. ReadTimeLog feeds SplitPolls, whose start indices PollToPointMs applies to the
 * same list of reads.
 */
#include "poll_timing.h"

#include <algorithm>
#include <cmath>

namespace drvbench {
namespace {

double ms(TimePoint a, TimePoint b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

}  // namespace

ReadTimeLog::ReadTimeLog(const plcsim::PlcSimulator& sim) : sim_(sim), seen_(sim.GetStats().read) {}

void ReadTimeLog::Collect() {
  auto s = sim_.GetStats();
  // With 1500 new reads and 1024 kept times, 1024 are appended and 476 counted as lost.
  const uint64_t fresh = s.read - seen_;
  const uint64_t kept = std::min<uint64_t>(fresh, s.readTimes.size());
  lost_ += fresh - kept;
  times_.insert(times_.end(), s.readTimes.end() - static_cast<long>(kept), s.readTimes.end());
  seen_ = s.read;
}

PollSpans SplitPolls(const std::vector<TimePoint>& times, size_t perPoll) {
  PollSpans out;
  if (perPoll == 0 || times.size() < 2 * perPoll) return out;
  // Starts at 1 because each gap needs a predecessor; reads before the chosen cut are dropped.
  size_t first = 1;
  for (size_t i = 2; i < 2 * perPoll; ++i) {
    if (times[i] - times[i - 1] > times[first] - times[first - 1]) first = i;
  }
  for (size_t s = first; s + perPoll <= times.size(); s += perPoll) {
    auto inner = TimePoint::duration::zero();
    for (size_t i = s + 1; i < s + perPoll; ++i) inner = std::max(inner, times[i] - times[i - 1]);
    if (times[s] - times[s - 1] < inner) ++out.misaligned;
    out.spanMs.push_back(ms(times[s], times[s + perPoll - 1]));
    out.starts.push_back(s);
  }
  return out;
}

std::vector<double> PollToPointMs(const std::vector<TimePoint>& reads, const PollSpans& polls, size_t perPoll,
                                  const std::vector<TimePoint>& arrivals) {
  std::vector<double> out;
  for (size_t s : polls.starts) {
    // Needs arrivals in ascending order. Polls at the end without a later arrival give no entry.
    auto it = std::lower_bound(arrivals.begin(), arrivals.end(), reads[s + perPoll - 1]);
    if (it != arrivals.end()) out.push_back(ms(reads[s], *it));
  }
  return out;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank: for four values, p = 0.5 gives ceil(2) - 1 = 1, the second smallest.
  size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(i == 0 ? 0 : i - 1, 0, v.size() - 1)];
}

}  // namespace drvbench
