/*
 * Drives the simulator and the driver as child processes through files, signals and log lines, and
 * occupies a PLC connection from a thread. FaultyPlc sends a signal and then waits for a new JSON
 * event in the simulator's log, so each request is matched to its answer by counting events before
 * and after. DriverProc reads its figures from /proc. SlotHog repeats a connection request until
 * it is confirmed and holds that socket until released.
 */
#include "plc_fault_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace plcfaults {
namespace fs = std::filesystem;
using e2e::CompleteLines;
using e2e::WaitUntil;
using e2e::WriteFile;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// Returns -1 on an error, so a vanished process is not mistaken for one with no entries. It is a
// single sample and may include a short-lived thread or descriptor.
int countEntries(const fs::path& dir) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return ec ? -1 : n;
}

}  // namespace

FaultyPlc::FaultyPlc(const std::string& memoryYaml, int maxConnections) : maxConnections_(maxConnections) {
  SetMemory(memoryYaml);
  WriteFile(dir_.path() / "fault.yaml", "");
}

FaultyPlc::~FaultyPlc() { Stop(); }

void FaultyPlc::SetMemory(const std::string& yaml) { WriteFile(dir_.path() / "memory.yaml", yaml); }

// The first start passes port 0 and learns the real port from the log. Later starts pass that port
// again, so an address already given to the driver stays valid.
bool FaultyPlc::Start() {
  // A new log for each start keeps an old listening line or event from being taken for a current
  // one. Log, SetFault and Stats therefore see only the latest start.
  log_ = dir_.path() / ("plcsim-" + std::to_string(++starts_) + ".log");
  // Every start begins without a fault, as a PLC after a power cycle would.
  WriteFile(dir_.path() / "fault.yaml", "");
  // PDU 480 as the CPU grants it, so a multi-item request of 20 items fits.
  const std::vector<std::string> argv{S7_PLCSIM_BIN,
                                      "--port",
                                      std::to_string(port_),
                                      "--pdu",
                                      "480",
                                      "--max-connections",
                                      std::to_string(maxConnections_),
                                      "--memory",
                                      (dir_.path() / "memory.yaml").string(),
                                      "--fault-file",
                                      (dir_.path() / "fault.yaml").string()};
  if (!proc_.Start(argv, {}, log_, true)) return false;
  const std::string marker = " port ";
  bool up = WaitUntil([&] {
    for (const auto& line : CompleteLines(log_)) {
      auto at = line.find(marker);
      if (line.rfind("s7-plcsim listening on ", 0) == 0 && at != std::string::npos) {
        port_ = std::stoi(line.substr(at + marker.size()));
        return true;
      }
    }
    // Ends the wait early when the process has died; the check after the wait then turns that into
    // a failure.
    return !proc_.Running();
  });
  return up && proc_.Running();
}

void FaultyPlc::Stop() { proc_.Stop(); }

std::vector<json> FaultyPlc::events(const std::string& kind) const {
  std::vector<json> out;
  for (const auto& line : CompleteLines(log_)) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("event", "") == kind) out.push_back(std::move(j));
  }
  return out;
}

bool FaultyPlc::SetFault(const std::string& yaml) {
  // Counted before the signal, so an acknowledgement of an earlier fault cannot satisfy the wait.
  const size_t before = events("fault").size();
  WriteFile(dir_.path() / "fault.yaml", yaml);
  // The file is written before the signal that announces it. The pid check matters because kill
  // with 0 or a negative pid addresses process groups, which could include the test itself.
  if (proc_.pid() <= 0 || kill(proc_.pid(), SIGUSR2) != 0) return false;
  bool acked = WaitUntil([&] { return events("fault").size() > before; }, std::chrono::seconds(10));
  // An acknowledgement that carries an "error" field means the fault was refused, so the result is
  // false although an answer came.
  return acked && !events("fault").back().contains("error");
}

// Returns nullopt when there is no process or no new answer arrives within the default wait.
std::optional<json> FaultyPlc::Stats() {
  const size_t before = events("stats").size();
  if (proc_.pid() <= 0) return std::nullopt;
  kill(proc_.pid(), SIGUSR1);
  std::optional<json> got;
  WaitUntil([&] {
    auto lines = events("stats");
    if (lines.size() <= before) return false;
    got = lines.back();
    return true;
  });
  return got;
}

std::string FaultyPlc::Log() const { return e2e::ReadAll(log_); }

// One poll worker: the pool starts workers on demand, so a fault that holds a
// poll would otherwise start a second one, which the leak checks would count.
constexpr const char* kOnePollWorker = "s7:\n  pollWorkers: 1\n";

// As extraYaml takes the place of the one-worker default, a caller's text must set pollWorkers
// itself to keep one worker.
DriverProc::DriverProc(int managerPort, int brokerPort, const std::string& extraYaml) {
  std::ofstream(cfg_.path() / "config.yaml") << "driver:\n  id: d9\n  name: s7\n"
                                                "log:\n  level: 4\n  format: text\n"
                                                "driverGrpc:\n  host: 127.0.0.1\n  port: "
                                             << managerPort
                                             << "\n  waitTime: 200ms\n"
                                                "mq:\n  mqtt:\n    host: 127.0.0.1\n    port: "
                                             << brokerPort << "\n"
                                             << (extraYaml.empty() ? kOnePollWorker : extraYaml);
}

DriverProc::~DriverProc() { proc_.Stop(); }

bool DriverProc::Start() {
  return proc_.Start({S7_DRIVER_BIN, "--config", cfg_.path().string(), "--serviceId", "s", "--project", "p"},
                     {{"HOME", home_.path().string()}, {"TZ", "UTC"}}, cfg_.path() / "driver.log", true);
}

int DriverProc::Threads() const {
  return pid() > 0 ? countEntries(fs::path("/proc") / std::to_string(pid()) / "task") : -1;
}

int DriverProc::Fds() const { return pid() > 0 ? countEntries(fs::path("/proc") / std::to_string(pid()) / "fd") : -1; }

std::string DriverProc::Log() const { return e2e::ReadAll(cfg_.path() / "driver.log"); }

// Meant for one use: stop_ stays set after Release, so a second Start would end its thread at
// once, and assigning over a thread that is still joinable terminates the program.
void SlotHog::Start() {
  thread_ = std::thread([this] {
    // A COTP connection request as an engineering station sends it.
    const uint8_t cr[] = {0x03, 0x00, 0x00, 0x16, 0x11, 0xE0, 0x00, 0x00, 0x00, 0x02, 0x00,
                          0xC0, 0x01, 0x0A, 0xC1, 0x02, 0x01, 0x00, 0xC2, 0x02, 0x01, 0x02};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (!stop_) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      bool kept = false;
      // MSG_NOSIGNAL turns a write to a connection the PLC has closed into an error return;
      // otherwise SIGPIPE could end the test process.
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::send(fd, cr, sizeof cr, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof cr)) {
        // The PLC confirms when it has a resource left, else it closes.
        uint8_t cc[22];
        size_t got = 0;
        pollfd p{fd, POLLIN, 0};
        // TCP may deliver the 22 bytes in pieces, so they are gathered until complete, closed by
        // the peer, or silent for 500 ms.
        while (got < sizeof cc && ::poll(&p, 1, 500) == 1) {
          ssize_t n = ::recv(fd, cc + got, sizeof cc - got, 0);
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        // Byte 5 holds the COTP type, behind the four-byte TPKT header and a length byte: 0xE0 in
        // the request, 0xD0 in a confirmation.
        kept = got == sizeof cc && cc[5] == 0xD0;
      }
      if (kept) {
        held_ = true;
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // Reached after a refused attempt and after a hold, so the connection is closed before
      // Release returns from its join.
      if (fd >= 0) ::close(fd);
      if (!kept) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
}

bool SlotHog::WaitHeld(std::chrono::milliseconds limit) {
  return WaitUntil([&] { return held_.load(); }, limit);
}

// The joinable check lets the destructor call this after an explicit Release, or when Start never
// ran.
void SlotHog::Release() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace plcfaults
