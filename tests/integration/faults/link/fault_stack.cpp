/*
 * Runs the driver binary as a child process and turns what it leaves behind into numbers a test
 * can compare. The constructor writes config.yaml into the object's own temporary directory, and
 * Start or RunToExit then launches the binary on that directory. Only Start is given the log file
 * that the record readers parse. Measure needs no process: it works on payload strings and two
 * wall-clock times, and PrintFigures sets its result beside counts taken by the caller.
 */
#include "fault_stack.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "integration/frame/child.h"

namespace faults {
namespace fs = std::filesystem;
using json = nlohmann::json;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string DeviceConfig(int plcPort) {
  // The interval is in seconds, so the division must stay in floating point: 100 / 1000.0 gives
  // 0.1, while integer division would give 0. Measure keeps only points with the id "d1" set here.
  json device{{"id", "d1"},
              {"device",
               {{"settings",
                 {{"ip", "127.0.0.1"},
                  {"port", plcPort},
                  {"localTsap", "0100"},
                  {"remoteTsap", "0201"},
                  {"interval", kIntervalMs / 1000.0}}},
                {"tags", json::array({{{"id", "level"}, {"area", 132}, {"dataType", "INT"}, {"start", 20}}})}}}};
  return json{{"id", "inst"}, {"tables", json::array({{{"id", "t1"}, {"devices", json::array({device})}}})}}.dump();
}

// One poll worker: the pool starts workers on demand, so a fault that holds a
// poll would otherwise start a second one, which the leak checks would count.
constexpr const char* kOnePollWorker = "s7:\n  pollWorkers: 1\n";

// extraYaml replaces the one-worker default instead of adding to it, so a caller that passes its
// own text must repeat pollWorkers to keep a single worker. log_ is built from dir_, which
// therefore has to stay declared before it.
DriverProc::DriverProc(int managerPort, const std::string& busYaml, const std::string& extraYaml)
    : log_(dir_.path() / "driver.log") {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the driver can be started.
  std::ofstream(dir_.path() / "config.yaml") << "driver:\n  id: d9\n  name: s7\n"
                                                "log:\n  level: 4\n  format: json\n"
                                                "driverGrpc:\n  host: 127.0.0.1\n  port: "
                                             << managerPort << "\n  waitTime: 200ms\n"
                                             << busYaml << (extraYaml.empty() ? kOnePollWorker : extraYaml);
}

std::vector<std::string> DriverProc::argv() const {
  return {S7_DRIVER_BIN, "--config", dir_.path().string(), "--serviceId", "s", "--project", "p"};
}

bool DriverProc::Start() { return proc_.Start(argv(), {{"HOME", dir_.path().string()}, {"TZ", "UTC"}}, log_, true); }

testsupport::CommandResult DriverProc::RunToExit(std::chrono::milliseconds limit) {
  return testsupport::Run(argv(), {{"HOME", dir_.path().string()}, {"TZ", "UTC"}}, limit);
}

// Reads the whole log again on each call, so results cover the run since its start. A line that is
// not JSON, or is still half written, parses to a discarded value instead of throwing and is
// skipped; a later call picks it up once complete.
std::vector<json> DriverProc::Records() const {
  std::vector<json> out;
  std::istringstream in(frametest::ReadAll(log_));
  for (std::string line; std::getline(in, line);) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("msg")) out.push_back(std::move(j));
  }
  return out;
}

// The count is cumulative, so to see what a fault caused, take it before and after and compare.
size_t DriverProc::Count(const std::string& msgPart) const {
  size_t n = 0;
  for (const auto& r : Records()) {
    if (r.value("msg", "").find(msgPart) != std::string::npos) ++n;
  }
  return n;
}

std::string DriverProc::Seen(const std::vector<std::string>& parts) const {
  std::map<std::string, int> counts;
  std::vector<std::string> order;
  for (const auto& r : Records()) {
    std::string msg = r.value("msg", "");
    std::string level = r.value("level", "");
    bool wanted = level == "WARN" || level == "ERROR" || level == "FATAL";
    for (const auto& p : parts) wanted = wanted || msg.find(p) != std::string::npos;
    if (!wanted) continue;
    // The cause of a failure can carry times and ports; the first 120 bytes name it.
    if (msg.size() > 160) msg = msg.substr(0, 160) + "…";
    // Counting happens after the cut, so long messages that agree in their first 160 bytes share
    // one entry. order keeps the sequence of first appearance, which the map would lose.
    if (counts[msg]++ == 0) order.push_back(msg);
  }
  std::string out;
  for (const auto& m : order) out += "  [" + std::to_string(counts[m]) + "x] " + m + "\n";
  return out;
}

namespace {
// With the error code, a missing directory gives 0 and a failure midway gives the entries seen so
// far. A process that has ended can thus look like a very small count, so check that it runs
// first.
int entries(const fs::path& dir) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// Blocks for about a second: eleven samples with 100 ms between them.
int settled(const fs::path& dir) {
  int least = entries(dir);
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    least = std::min(least, entries(dir));
  }
  return least;
}
}  // namespace

int DriverProc::Threads() const { return settled(fs::path("/proc") / std::to_string(pid()) / "task"); }
int DriverProc::Fds() const { return settled(fs::path("/proc") / std::to_string(pid()) / "fd"); }

Figures Measure(const std::vector<std::string>& payloads, int64_t faultStartMs, int64_t faultEndMs) {
  Figures f;
  f.faultMs = faultEndMs - faultStartMs;
  // Compares whole payload texts, of any device: five payloads with three distinct texts give
  // duplicated = 2. Removing repeats here keeps them from adding zero-length gaps below.
  std::set<std::string> unique(payloads.begin(), payloads.end());
  f.duplicated = static_cast<int>(payloads.size() - unique.size());
  std::vector<int64_t> times;
  for (const auto& p : unique) {
    auto j = json::parse(p, nullptr, false);
    if (j.is_object() && j.value("id", "") == "d1" && j.contains("time")) times.push_back(j["time"].get<int64_t>());
  }
  std::sort(times.begin(), times.end());
  f.points = times.size();
  int64_t recovered = -1;
  // Uses the time inside the point, not its arrival, so a point taken during the fault but
  // delivered late does not pass for recovery.
  for (int64_t t : times) {
    if (t > faultEndMs) {
      recovered = t;
      break;
    }
  }
  if (recovered >= 0) f.recoveryMs = recovered - faultEndMs;
  for (size_t i = 1; i < times.size(); ++i) {
    int64_t gap = times[i] - times[i - 1];
    // A late poll (jitter under load) is not a lost one: a gap counts n
    // missing points from n + 0.8 periods on.
    int missing = std::max<int>(0, static_cast<int>(std::floor(static_cast<double>(gap) / kIntervalMs + 0.2)) - 1);
    // A gap of 350 ms gives floor(3.7) - 1 = 2 lost points. A 20 ms gap after a late poll gives
    // -1, which max raises to 0.
    f.lost += missing;
    // Late and lost are separate measures: a 170 ms gap is late but loses nothing, while a 350 ms
    // gap counts as both.
    if (gap * 2 >= 3 * kIntervalMs) ++f.late;
    // A gap that merely overlaps the fault belongs to it. With a fault from 1000 to 4000 and
    // points at 950 and 4080, the gap is inside; one that begins at 4080 is outside. Without
    // recovery, each gap ending after the fault's start is inside.
    bool inside = times[i] > faultStartMs && (recovered < 0 || times[i - 1] < recovered);
    if (!inside && missing > 0) {
      f.lostOutside += missing;
      f.gapsOutside += " " + std::to_string(times[i - 1] - faultStartMs) + "+" + std::to_string(gap);
    }
  }
  return f;
}

void PrintFigures(const std::string& name, const Figures& f, int threadsBefore, int threadsAfter, int fdsBefore,
                  int fdsAfter, const std::string& state) {
  std::cout << "FAULT " << name << " fault_ms=" << f.faultMs << " recovery_ms=" << f.recoveryMs << " lost=" << f.lost
            << " lost_outside_fault=" << f.lostOutside << " duplicated=" << f.duplicated << " late_polls=" << f.late
            << " points=" << f.points << " threads_before=" << threadsBefore << " threads_after=" << threadsAfter
            << " fds_before=" << fdsBefore << " fds_after=" << fdsAfter << " process=" << state << std::endl;
  if (!f.gapsOutside.empty())
    std::cout << "gaps outside the fault (ms from its start + length):" << f.gapsOutside << "\n";
}

}  // namespace faults
