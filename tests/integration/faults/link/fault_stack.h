#pragma once
// What every fault case shares: the driver binary as a process that the test
// can watch (/proc counts, JSON log lines), the configuration of one device
// polled every 100 ms, and the figures taken from the published points.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/brokers.h"

namespace faults {

inline constexpr int kIntervalMs = 100;

int64_t NowMs();  // wall clock, as the points' "time"

// The manager's configuration document: table t1, device d1 on the PLC
// simulator at `plcPort`, one INT tag, polled every 100 ms.
std::string DeviceConfig(int plcPort);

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

// Figures over the data points of one device, ordered by their "time".
struct Figures {
  int64_t faultMs = 0;      // fault start to fault end
  int64_t recoveryMs = -1;  // fault end to the first point taken after it; -1: none
  int lost = 0;             // poll periods without a point over the whole run (gaps of n + 0.8 periods: n)
  int lostOutside = 0;      // of these, the ones outside [faultStart, first point after the fault]
  int duplicated = 0;       // points received more than once (same time and value)
  // Polls that ran late (gap of 1.5 periods or more). The timer keeps one
  // waiting tick, so each late poll may be followed at once by a catch-up
  // poll, which can carry the same millisecond and value: a duplicate beyond
  // these would be a second job or a message delivered twice.
  int late = 0;
  size_t points = 0;
  std::string gapsOutside;  // "at_ms+gap_ms" of the gaps counted in lostOutside, for the report
};
Figures Measure(const std::vector<std::string>& payloads, int64_t faultStartMs, int64_t faultEndMs);

// One figure line on stdout, kept in the test's output.
void PrintFigures(const std::string& name, const Figures& f, int threadsBefore, int threadsAfter, int fdsBefore,
                  int fdsAfter, const std::string& state);

}  // namespace faults
