#pragma once
// The driver binary under load: a real broker, the in-process manager that
// pushes the configuration, in-process PLC simulators, and the driver as a
// child process whose CPU time and memory are read from /proc.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "load.h"
#include "plcsim/simulator.h"
#include "sdk/core/error.h"
#include "subscriber.h"
#include "support/brokers.h"
#include "tools/managersim/manager_sim.h"

namespace drvbench {

// CPU time and memory of a process at one moment.
struct ProcSample {
  std::chrono::steady_clock::time_point at;
  double cpuSeconds = 0;  // user + system
  double rssMiB = 0;      // VmRSS
  double hwmMiB = 0;      // VmHWM: peak resident size
};
core::Result<ProcSample> SampleProc(pid_t pid);

class Rig {
 public:
  // `endpoints` simulators, each on its own port.
  explicit Rig(int endpoints);
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Broker, manager, subscriber and simulators.
  core::Error StartPeers();
  // Local TSAP text that gives endpoint i a connection of its own.
  static std::string LocalTsap(int endpoint);
  plcsim::PlcSimulator& sim(int i) { return *sims_[static_cast<size_t>(i)]; }
  int endpoints() const { return static_cast<int>(sims_.size()); }
  managersim::Manager& manager() { return manager_; }
  PointCounter& points() { return points_; }

  // Starts the driver binary with the manager holding `config`, and waits
  // until the driver has accepted it and every device in `devices` has
  // published at least twice.
  core::Error StartDriver(const std::string& config, const std::vector<std::string>& devices);
  // Ends the driver (SIGTERM, then SIGKILL after a grace period).
  void StopDriver() { driver_.Stop(); }
  pid_t driverPid() const { return driver_.pid(); }
  bool driverRunning() { return driver_.Running(); }
  // Tail of the driver's output, for error reports.
  std::string driverLogTail(size_t bytes = 2000) const;

  // Sum of the read requests every simulator has answered.
  uint64_t totalReads() const;

  // What changed over a steady window of `length`; `tick` runs about every
  // 250 ms meanwhile.
  struct Window {
    double seconds = 0;
    double cpuSeconds = 0;  // the driver's user + system time
    PointCounter::Totals points;
    uint64_t reads = 0;  // read requests at the simulators
    ProcSample end;
  };
  core::Result<Window> Measure(std::chrono::milliseconds length, const std::function<void()>& tick = {});

 private:
  testsupport::TempDir dir_{"s7-bench-driver"};
  testsupport::Mosquitto broker_{true};
  managersim::Manager manager_;
  PointCounter points_;
  std::vector<std::unique_ptr<plcsim::PlcSimulator>> sims_;
  testsupport::Process driver_;
};

}  // namespace drvbench
