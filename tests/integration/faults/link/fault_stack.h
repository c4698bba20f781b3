#pragma once
// What every fault case shares: the driver binary as a process that the test
// can watch (/proc counts, JSON log lines), the configuration of one device
// polled every 100 ms from a PLC that numbers its reads, and the figures
// taken from the published points by the read each came from.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "integration/driver/answered_reads.h"
#include "integration/driver/e2e_peers.h"
#include "support/brokers.h"

namespace faults {

inline constexpr int kIntervalMs = 100;

int64_t NowMs();  // wall clock, as the points' "time"

inline constexpr size_t kSeqAt = 24;  // the PLC's read counter, V24..V27
// The PLC simulator's memory: zeroed, the read counter at V24.
inline constexpr const char* kPlcMemory = "plc:\n  readCounters: [24]\n";

// The manager's configuration document: table t1, device d1 on the PLC
// simulator at `plcPort`, an INT tag and the read counter (seq), polled
// every 100 ms.
std::string DeviceConfig(int plcPort);

// Where the PLC's read counter stands; an empty log, and a test failure,
// when the statistics do not say.
e2e::CounterLog CounterOf(e2e::PlcSim& plc);

// s7-driver with a config.yaml of its own; `busYaml` is the whole mq section.
class DriverProc {
 public:
  DriverProc(int managerPort, const std::string& busYaml, const std::string& extraYaml = "");
  bool Start();
  bool Running() { return proc_.Running(); }
  pid_t pid() const { return proc_.pid(); }
  void Stop() { proc_.Stop(); }
  // Runs the driver to its end (start-up failures), giving status and output.
  testsupport::CommandResult RunToExit(std::chrono::milliseconds limit);

  // Log records (the JSON lines) and their messages.
  std::vector<nlohmann::json> Records() const;
  size_t Count(const std::string& msgPart) const;
  // Distinct messages of level warning/error/fatal and of the lines that
  // contain one of `parts`, with their counts, for the report.
  std::string Seen(const std::vector<std::string>& parts) const;

  // Settled counts: the least of several samples over about a second, so a
  // request thread that happens to run does not count.
  int Threads() const;
  int Fds() const;

 private:
  std::vector<std::string> argv() const;
  testsupport::TempDir dir_{"faults-driver"};
  std::filesystem::path log_;
  testsupport::Process proc_;
};

// Data points of device d1 among the payloads.
size_t CountPoints(const std::vector<std::string>& payloads);

// Figures over the data points of device d1, judged by the read each came
// from. The reads accounted for are those the PLC answered from `from` up to
// where `log` stands; `afterFault` is where the counter stood when the fault
// ended.
struct Figures {
  int64_t faultMs = 0;        // fault start to fault end
  int64_t recoveryMs = -1;    // fault end to the first point of a read answered after it; -1: none
  int64_t recoveredSeq = -1;  // that read
  size_t points = 0;
  e2e::ReadTally reads;
};
Figures Measure(const std::vector<std::string>& payloads, const e2e::CounterLog& log, int64_t from, int64_t afterFault,
                int64_t faultStartMs, int64_t faultEndMs);

// One figure line on stdout, kept in the test's output.
void PrintFigures(const std::string& name, const Figures& f, int threadsBefore, int threadsAfter, int fdsBefore,
                  int fdsAfter, const std::string& state);

}  // namespace faults
