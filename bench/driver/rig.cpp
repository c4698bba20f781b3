/*
 * Runs the driver as a child process amid its broker, manager and PLC simulators, and measures it
 * from outside. StartPeers must succeed before StartDriver, which needs the peers' ports, and
 * Measure needs a running driver. Measure takes the process figures from /proc, the data points
 * from the subscriber and the read counts from the simulators, and returns the differences over
 * the window.
 */
#include "rig.h"

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <thread>

namespace drvbench {
namespace {

constexpr auto kLimit = std::chrono::seconds(60);  // only keeps a broken run from hanging

// Reads to the end of the stream because files in /proc do not report a usable size. A file that
// cannot be opened gives an empty string, which the callers treat as missing data.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// "VmRSS:     1234 kB" -> MiB
double statusMiB(const std::string& status, const std::string& key) {
  auto at = status.find(key + ":");
  if (at == std::string::npos) return 0;
  // strtod skips the blanks and stops before "kB".
  return std::strtod(status.c_str() + at + key.size() + 1, nullptr) / 1024.0;
}

}  // namespace

// CPU time is a running total since the process began, so a caller needs two samples and their
// difference.
core::Result<ProcSample> SampleProc(pid_t pid) {
  ProcSample s;
  s.at = std::chrono::steady_clock::now();
  const std::string stat = readFile(fmt::format("/proc/{}/stat", pid));
  // The command name may hold blanks; the fields after it are fixed.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return core::Errorf("no /proc/{}/stat", pid);
  std::istringstream in(stat.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  // After the name the list starts with the process state, the third field of the file, so utime
  // (14th) is index 11 and stime (15th) index 12; 13 entries are needed.
  if (fields.size() < 13) return core::Errorf("short /proc/{}/stat", pid);
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  s.cpuSeconds = (std::stod(fields[11]) + std::stod(fields[12])) / ticks;  // utime, stime
  const std::string status = readFile(fmt::format("/proc/{}/status", pid));
  s.rssMiB = statusMiB(status, "VmRSS");
  s.hwmMiB = statusMiB(status, "VmHWM");
  return s;
}

Rig::Rig(int endpoints) {
  for (int i = 0; i < endpoints; ++i) sims_.push_back(std::make_unique<plcsim::PlcSimulator>());
}

// The driver goes first because it talks to all the others, and the broker last because driver and
// subscriber are its clients. Also runs after a start that failed halfway.
Rig::~Rig() {
  driver_.Stop();
  points_.Stop();
  manager_.Shutdown();
  for (auto& s : sims_) s->Stop();
  broker_.Stop();
}

// Four hex digits: endpoint 9 gives "0109", endpoint 10 "010a".
std::string Rig::LocalTsap(int endpoint) { return fmt::format("{:04x}", 0x0100 + endpoint); }

// The broker comes before the subscriber, which connects to it. The first failure ends the start,
// and the destructor stops what is already up.
core::Error Rig::StartPeers() {
  if (!broker_.Start()) return core::New("mosquitto did not start");
  if (auto err = manager_.Start()) return core::Wrapf(err, "manager: {}", err);
  if (auto err = points_.Start(broker_.host(), broker_.port())) return err;
  for (auto& s : sims_) {
    if (auto err = s->Start()) return core::Wrapf(err, "simulator: {}", err);
  }
  return {};
}

core::Error Rig::StartDriver(const std::string& config, const std::vector<std::string>& devices) {
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the driver opens it.
  std::ofstream(dir_.path() / "config.yaml") << fmt::format(
      "driver:\n  id: bench\n  name: s7\n"
      "log:\n  level: 4\n  format: json\n"
      "driverGrpc:\n  host: 127.0.0.1\n  port: {}\n  waitTime: 100ms\n"
      "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: {}\n"
      "s7:\n  group: 15\n",
      manager_.port(), broker_.port());
  // Set before the driver starts, so the document is ready when it asks for it.
  manager_.SetConfig(config);
  if (!driver_.Start({S7_DRIVER_BIN, "--config", dir_.path().string(), "--serviceId", "bench", "--project", "p"}, {},
                     dir_.path() / "driver.log", true)) {
    return core::New("driver did not start");
  }
  std::string startReply;
  bool replied = manager_.WaitUntil(
      [&] {
        for (const auto& r : manager_.Replies()) {
          if (r.kind == managersim::StreamKind::Start) {
            startReply = r.body;
            return true;
          }
        }
        return false;
      },
      kLimit);
  if (!replied) return core::Errorf("the driver never answered the configuration: {}", driverLogTail());
  // A reply that is not JSON is discarded and counts as a refusal.
  auto doc = nlohmann::json::parse(startReply, nullptr, false);
  if (doc.is_discarded() || doc.value("code", 0) != 200) return core::Errorf("configuration refused: {}", startReply);

  const auto end = std::chrono::steady_clock::now() + kLimit;
  for (;;) {
    auto counts = points_.perDevice();
    bool all = true;
    // Two points per device show that polling repeats; an empty device list returns at once.
    for (const auto& d : devices) all = all && counts[d] >= 2;
    if (all) return {};
    // A driver that has ended is reported straight away, without waiting out the limit.
    if (!driver_.Running()) return core::Errorf("the driver ended: {}", driverLogTail());
    if (std::chrono::steady_clock::now() > end) return core::Errorf("devices never published: {}", driverLogTail());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string Rig::driverLogTail(size_t bytes) const {
  std::string log = readFile((dir_.path() / "driver.log").string());
  return log.size() > bytes ? log.substr(log.size() - bytes) : log;
}

uint64_t Rig::totalReads() const {
  uint64_t n = 0;
  for (const auto& s : sims_) n += s->GetStats().read;
  return n;
}

// Runs tick, if given, on the calling thread after each sleep; a slow tick can lengthen the
// window.
core::Result<Rig::Window> Rig::Measure(std::chrono::milliseconds length, const std::function<void()>& tick) {
  auto p0 = SampleProc(driverPid());
  if (!p0) return p0.error();
  const auto t0 = points_.totals();
  const uint64_t r0 = totalReads();
  const auto end = p0->at + length;
  while (std::chrono::steady_clock::now() < end) {
    // The last sleep is shortened to end with the window.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(250),
                                                                              end - std::chrono::steady_clock::now()));
    if (tick) tick();
  }
  auto p1 = SampleProc(driverPid());
  if (!p1) return p1.error();
  const auto t1 = points_.totals();
  Window w;
  // Uses the time that really passed, so rates stay right when the window overruns.
  w.seconds = std::chrono::duration<double>(p1->at - p0->at).count();
  w.cpuSeconds = p1->cpuSeconds - p0->cpuSeconds;
  // Totals are read in the same order at both ends, so the small delays between them largely
  // cancel out.
  w.points = {t1.messages - t0.messages, t1.tags - t0.tags, t1.malformed - t0.malformed};
  w.reads = totalReads() - r0;
  w.end = *p1;
  return w;
}

}  // namespace drvbench
