#pragma once
// Processes of a fault run whose misbehaviour or state the test controls from
// outside: the PLC simulator with a fault file and restarts on its port, the
// driver binary with its pid for /proc figures, and a client that takes one
// of the PLC's few connection resources.
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "integration/driver/e2e_peers.h"

namespace plcfaults {

using nlohmann::json;

// Milliseconds since the epoch, the clock the driver stamps data points with.
int64_t NowMs();

// s7-plcsim as a process. SetFault writes the fault file and signals the
// simulator, which answers with an acknowledgement line once the fault is in
// force; Start after Stop listens on the same port again.
class FaultyPlc {
 public:
  explicit FaultyPlc(const std::string& memoryYaml, int maxConnections = 8);
  ~FaultyPlc();
  bool Start();
  void Stop();
  bool Running() { return proc_.Running(); }
  // Takes effect at the next Start.
  void SetMemory(const std::string& yaml);
  void SetMaxConnections(int n) { maxConnections_ = n; }
  // A YAML fault mapping; empty clears the fault.
  bool SetFault(const std::string& yaml);
  bool ClearFault() { return SetFault(""); }
  std::optional<json> Stats();
  int port() const { return port_; }
  std::string Log() const;

 private:
  std::vector<json> events(const std::string& kind) const;
  testsupport::TempDir dir_{"fault-plcsim"};
  std::filesystem::path log_;
  int port_ = 0;
  int starts_ = 0;
  int maxConnections_;
  testsupport::Process proc_;
};

// The driver binary with a config.yaml for the manager simulator and broker.
class DriverProc {
 public:
  DriverProc(int managerPort, int brokerPort, const std::string& extraYaml = "");
  ~DriverProc();
  bool Start();
  bool Alive() { return proc_.Running(); }
  void Stop() { proc_.Stop(); }
  pid_t pid() const { return proc_.pid(); }
  // Entries of /proc/<pid>/task and /proc/<pid>/fd; -1 when it is gone.
  int Threads() const;
  int Fds() const;
  std::string Log() const;

 private:
  testsupport::TempDir home_{"fault-home"};
  testsupport::TempDir cfg_{"fault-cfg"};
  testsupport::Process proc_;
};

// Another station that grabs a free connection resource of the PLC and keeps
// it: tries until the PLC keeps a connection open, then holds it until Release.
class SlotHog {
 public:
  explicit SlotHog(int port) : port_(port) {}
  ~SlotHog() { Release(); }
  void Start();
  // True once a connection was kept.
  bool WaitHeld(std::chrono::milliseconds limit);
  void Release();

 private:
  int port_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> held_{false};
  std::thread thread_;
};

}  // namespace plcfaults
