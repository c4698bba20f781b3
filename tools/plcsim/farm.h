#pragma once
// Many simulated PLCs in one process: one PlcSimulator per port, each with its
// own connection limit and its own copy of the memory, so a benchmark can put
// hundreds of endpoints in front of a driver without hundreds of processes.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "sdk/core/error.h"
#include "sdk/core/result.h"
#include "simulator.h"

namespace plcsim {

// "FIRST-LAST" (inclusive) or a single port; ports 1..65535, FIRST <= LAST.
core::Result<std::vector<uint16_t>> ParsePortRange(std::string_view text);

class Farm {
 public:
  // One endpoint per entry of `ports` (0: a free one), each started from a
  // copy of `base`. The first `hung` endpoints in that order take connections
  // but never answer anything, like a PLC whose communication has stalled.
  Farm(Options base, std::vector<uint16_t> ports, size_t hung = 0);
  ~Farm();
  Farm(const Farm&) = delete;
  Farm& operator=(const Farm&) = delete;

  // Starts every endpoint; on a failure the ones already started are stopped
  // and the error names the port.
  core::Error Start();
  void Stop();

  size_t size() const { return sims_.size(); }
  PlcSimulator& at(size_t i) { return *sims_.at(i); }
  const PlcSimulator& at(size_t i) const { return *sims_.at(i); }
  bool hung(size_t i) const { return i < hung_; }

  // Counters summed over the endpoints; item lists, times and read counters
  // in endpoint order.
  Stats TotalStats() const;

 private:
  Options base_;
  std::vector<uint16_t> ports_;
  size_t hung_;
  std::vector<std::unique_ptr<PlcSimulator>> sims_;
};

}  // namespace plcsim
