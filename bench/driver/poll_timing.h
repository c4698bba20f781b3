#pragma once
// The driver's poll cycle seen from the PLC's side: the simulator's times of
// the read requests, cut into polls of a known number of requests.
#include <chrono>
#include <cstdint>
#include <vector>

#include "plcsim/simulator.h"

namespace drvbench {

using TimePoint = std::chrono::steady_clock::time_point;

// Gathers every read time of one simulator; the simulator keeps only the last
// 1024, so Collect must run before that many reads pass.
class ReadTimeLog {
 public:
  explicit ReadTimeLog(const plcsim::PlcSimulator& sim);
  void Collect();
  const std::vector<TimePoint>& times() const { return times_; }
  uint64_t lost() const { return lost_; }  // reads whose time fell out of the history

 private:
  const plcsim::PlcSimulator& sim_;
  uint64_t seen_;
  uint64_t lost_ = 0;
  std::vector<TimePoint> times_;
};

struct PollSpans {
  std::vector<double> spanMs;  // first to last request of each poll
  std::vector<size_t> starts;  // index of each poll's first request
  int misaligned = 0;          // polls with a larger gap inside than before them
};

// Cuts the reads into polls of `perPoll` requests. The cut starts after the
// largest gap among the first two polls' worth of reads, which is the pause
// between two polls as long as a poll is shorter than its period.
PollSpans SplitPolls(const std::vector<TimePoint>& times, size_t perPoll);

// For each poll, the time from its first request to the first data point that
// reached the subscriber after its last request.
std::vector<double> PollToPointMs(const std::vector<TimePoint>& reads, const PollSpans& polls, size_t perPoll,
                                  const std::vector<TimePoint>& arrivals);

// p in [0, 1]; 0 for an empty list.
double Percentile(std::vector<double> v, double p);

}  // namespace drvbench
