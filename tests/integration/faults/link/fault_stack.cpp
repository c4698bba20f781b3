/*
 * Runs the driver binary as a child process and turns what it published and logged around a fault
 * into figures. A DriverProc writes its configuration when built; Start then leaves it running
 * with its output in a log file, while RunToExit waits for it to end and returns the output
 * instead. Marks taken with CounterOf and NowMs around the fault go to Measure, which compares the
 * published "seq" values with the PLC's own counter log. Both sides must therefore use the same
 * address, kSeqAt.
 */
#include "fault_stack.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Wall clock, not steady: Measure subtracts this from the time another process put in its points,
// so both must count from the epoch.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string DeviceConfig(int plcPort) {
  json device{{"id", "d1"},
              {"device",
               {{"settings",
                 {{"ip", "127.0.0.1"},
                  {"port", plcPort},
                  {"localTsap", "0100"},
                  {"remoteTsap", "0201"},
                  {"interval", kIntervalMs / 1000.0}}},
                {"tags", json::array({{{"id", "level"}, {"area", 132}, {"dataType", "INT"}, {"start", 20}},
                                      {{"id", "seq"}, {"area", 132}, {"dataType", "DWORD"}, {"start", kSeqAt}}})}}}};
  // Ids "t1" and "d1" become part of the topic the brokers read, and d1Points keeps only "d1".
  return json{{"id", "inst"}, {"tables", json::array({{{"id", "t1"}, {"devices", json::array({device})}}})}}.dump();
}

e2e::CounterLog CounterOf(e2e::PlcSim& plc) {
  auto stats = plc.Stats();
  auto log = stats ? e2e::CounterAt(*stats, kSeqAt) : std::nullopt;
  // EXPECT rather than ASSERT, which cannot be used in a function returning a value: the test is
  // marked failed but goes on with an empty log.
  EXPECT_TRUE(log) << (stats ? stats->dump() : "no statistics from the PLC");
  return log.value_or(e2e::CounterLog{});
}

// One poll worker: the pool starts workers on demand, so a fault that holds a
// poll would otherwise start a second one, which the leak checks would count.
constexpr const char* kOnePollWorker = "s7:\n  pollWorkers: 1\n";

DriverProc::DriverProc(int managerPort, const std::string& busYaml, const std::string& extraYaml)
    : log_(dir_.path() / "driver.log") {
  // A non-empty extraYaml replaces the one-worker default, so it must set pollWorkers itself if
  // thread counts are compared. Records needs the json log format.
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

// Reads the whole log again on each call, so counts run from the start of the process and a caller
// wanting a span subtracts an earlier count. Lines that are not JSON, such as one half written,
// parse to a discarded value instead of throwing and are skipped.
std::vector<json> DriverProc::Records() const {
  std::vector<json> out;
  std::istringstream in(frametest::ReadAll(log_));
  for (std::string line; std::getline(in, line);) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("msg")) out.push_back(std::move(j));
  }
  return out;
}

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
    // Only the first sighting finds 0, so a message seen three times is listed once, as [3x], in
    // order of first appearance.
    if (counts[msg]++ == 0) order.push_back(msg);
  }
  std::string out;
  for (const auto& m : order) out += "  [" + std::to_string(counts[m]) + "x] " + m + "\n";
  return out;
}

namespace {
// Errors end the count instead of throwing: a process already gone gives 0, which would pass for
// "no leak" unless Running() is checked too.
int entries(const fs::path& dir) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// The least of eleven samples over about a second drops short-lived threads and descriptors: 14,
// 16, 14 gives 14, while a lasting leak raises every sample.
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

namespace {

struct D1Point {
  int64_t time = 0;
  // Stays -1 when the point has no integer "seq"; such a point still counts in CountPoints.
  int64_t seq = -1;
};

std::vector<D1Point> d1Points(const std::vector<std::string>& payloads) {
  std::vector<D1Point> out;
  for (const auto& p : payloads) {
    auto j = json::parse(p, nullptr, false);
    if (!j.is_object() || j.value("id", "") != "d1" || !j.contains("time")) continue;
    D1Point d{j["time"].get<int64_t>(), -1};
    if (j.contains("fields") && j["fields"].contains("seq") && j["fields"]["seq"].is_number_integer())
      d.seq = j["fields"]["seq"].get<int64_t>();
    out.push_back(d);
  }
  return out;
}

}  // namespace

size_t CountPoints(const std::vector<std::string>& payloads) { return d1Points(payloads).size(); }

Figures Measure(const std::vector<std::string>& payloads, const e2e::CounterLog& log, int64_t from, int64_t afterFault,
                int64_t faultStartMs, int64_t faultEndMs) {
  Figures f;
  f.faultMs = faultEndMs - faultStartMs;
  const auto points = d1Points(payloads);
  f.points = points.size();
  std::vector<int64_t> seqs;
  for (const auto& p : points) {
    seqs.push_back(p.seq);
    // Takes the lowest read at or after the mark, whatever the arrival order: with afterFault 50
    // and reads 49, 52, 51, it settles on 51 and its time.
    if (p.seq >= afterFault && (f.recoveredSeq < 0 || p.seq < f.recoveredSeq)) {
      f.recoveredSeq = p.seq;
      f.recoveryMs = p.time - faultEndMs;
    }
  }
  f.reads = e2e::TallyReads(seqs, log, from);
  return f;
}

void PrintFigures(const std::string& name, const Figures& f, int threadsBefore, int threadsAfter, int fdsBefore,
                  int fdsAfter, const std::string& state) {
  std::cout << "FAULT " << name << " fault_ms=" << f.faultMs << " recovery_ms=" << f.recoveryMs
            << " recovered_read=" << f.recoveredSeq << " " << f.reads.Summary() << " points=" << f.points
            << " threads_before=" << threadsBefore << " threads_after=" << threadsAfter << " fds_before=" << fdsBefore
            << " fds_after=" << fdsAfter << " process=" << state << std::endl;
}

}  // namespace faults
