#pragma once
// The real processes of an end-to-end run: the PLC simulator, the
// driver-manager simulator, an MQTT subscriber and the driver binary itself,
// each with its output in a file that the test reads while it runs.
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "integration/frame/child.h"
#include "support/brokers.h"

namespace e2e {

using frametest::ReadAll;
using frametest::WaitUntil;

void WriteFile(const std::filesystem::path& p, const std::string& text);
// Lines of a file that another process is still writing: a last line without
// its newline is left out.
std::vector<std::string> CompleteLines(const std::filesystem::path& p);

// s7-plcsim as a process; restartable on the port it got first.
class PlcSim {
 public:
  // memoryYaml empty: zeroed memory.
  explicit PlcSim(std::string memoryYaml = "");
  ~PlcSim();
  bool Start();  // on the port of the first start, or a free one
  void Stop();   // SIGTERM; returns once it has ended
  int port() const { return port_; }
  // Asks for the statistics and waits for the line they print.
  std::optional<nlohmann::json> Stats();
  const std::filesystem::path& log() const { return log_; }

 private:
  testsupport::TempDir dir_{"e2e-plcsim"};
  std::filesystem::path log_;
  int port_ = 0;
  int starts_ = 0;
  testsupport::Process proc_;
};

// mosquitto_sub -v on data/# and logs/#.
class Subscriber {
 public:
  struct Message {
    std::string topic;
    std::string payload;
  };
  explicit Subscriber(int brokerPort);
  ~Subscriber();
  bool Start();
  std::vector<Message> Messages() const;
  std::vector<Message> On(const std::string& topic) const;

 private:
  testsupport::TempDir dir_{"e2e-sub"};
  int brokerPort_;
  testsupport::Process proc_;
};

// s7-manager-sim with a configuration document and a scenario.
class ManagerSim {
 public:
  ManagerSim(const std::string& config, const std::string& scenario);
  ~ManagerSim();
  bool Start();
  int port() const { return port_; }
  // The reply lines printed so far, and the scenario's error lines.
  std::vector<nlohmann::json> Replies() const;
  std::vector<nlohmann::json> Errors() const;
  std::string Output() const { return ReadAll(log_); }

 private:
  std::vector<nlohmann::json> events(const std::string& kind) const;
  testsupport::TempDir dir_{"e2e-manager"};
  std::filesystem::path log_;
  int port_;
  testsupport::Process proc_;
};

// The driver binary with a config.yaml pointing at the manager sim and the
// broker; extraYaml is appended (for example the s7 section).
class Driver {
 public:
  Driver(int managerPort, int brokerPort, const std::string& extraYaml = "");
  void Start();
  std::string Stdout() const { return child_->Stdout(); }
  std::string Stderr() const { return child_->Stderr(); }
  void Signal(int sig) const { child_->Signal(sig); }
  int Wait() { return child_->Wait(); }

 private:
  testsupport::TempDir home_{"e2e-home"};
  testsupport::TempDir cfg_{"e2e-cfg"};
  testsupport::TempDir out_{"e2e-out"};
  std::unique_ptr<frametest::Child> child_;
};

}  // namespace e2e
