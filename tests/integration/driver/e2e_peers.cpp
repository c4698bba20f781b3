/*
 * Runs the processes around the driver and turns their output files into data that tests can poll.
 * Each simulator and the subscriber write to a file, which the query methods read afresh on every
 * call, taking complete lines only. Input files are written in the constructors, so they are in
 * place before Start launches a process. PlcSim and ManagerSim wait in Start until the process
 * reports that it listens, while Subscriber only launches its own. The driver is built from the
 * manager's and the broker's ports, so those must be known first.
 */
#include "e2e_peers.h"

#include <signal.h>

#include <fstream>

namespace e2e {
namespace fs = std::filesystem;

void WriteFile(const fs::path& p, const std::string& text) {
  // Written under another name first: a peer polling for the file must never
  // see it half written.
  const fs::path tmp = p.string() + ".part";
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before the rename.
  std::ofstream(tmp, std::ios::binary) << text;
  fs::rename(tmp, p);
}

// Text after the last newline is left out, since its writer may still be busy: "a\nb" yields only
// "a", and b appears once its newline is there.
std::vector<std::string> CompleteLines(const fs::path& p) {
  const std::string text = ReadAll(p);
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
    lines.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return lines;
}

namespace {

std::vector<nlohmann::json> jsonLines(const fs::path& p, const std::string& event) {
  std::vector<nlohmann::json> out;
  for (const auto& line : CompleteLines(p)) {
    // Parsing without exceptions turns plain log text into a discarded value. The is_object test
    // must come first, because value() throws on anything else.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("event", "") == event) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

PlcSim::PlcSim(std::string memoryYaml) {
  if (!memoryYaml.empty()) WriteFile(dir_.path() / "memory.yaml", memoryYaml);
}

PlcSim::~PlcSim() { Stop(); }

bool PlcSim::Start() {
  // A new log for each start keeps a restart from taking the previous run's listening line or
  // statistics for its own.
  log_ = dir_.path() / ("plcsim-" + std::to_string(++starts_) + ".log");
  // The port found by an earlier start is passed again, so a restarted simulator comes back where
  // the driver expects it.
  std::vector<std::string> argv{S7_PLCSIM_BIN, "--port", std::to_string(port_)};
  if (fs::exists(dir_.path() / "memory.yaml")) {
    argv.push_back("--memory");
    argv.push_back((dir_.path() / "memory.yaml").string());
  }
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
    // An early exit also ends the wait, instead of letting it run to the timeout; the check after
    // it tells the two cases apart.
    return !proc_.Running();
  });
  return up && proc_.Running();
}

void PlcSim::Stop() { proc_.Stop(); }

std::optional<nlohmann::json> PlcSim::Stats() {
  // Counted before the signal, so that only a line written later is accepted as the answer.
  const size_t before = jsonLines(log_, "stats").size();
  // Without this guard, kill with pid 0 would signal the test's own process group.
  if (proc_.pid() <= 0) return std::nullopt;
  kill(proc_.pid(), SIGUSR1);
  std::optional<nlohmann::json> got;
  WaitUntil([&] {
    auto lines = jsonLines(log_, "stats");
    if (lines.size() <= before) return false;
    got = lines.back();
    return true;
  });
  return got;
}

Subscriber::Subscriber(int brokerPort) : brokerPort_(brokerPort) {}

Subscriber::~Subscriber() { proc_.Stop(); }

bool Subscriber::Start() {
  // Line-buffered output through stdbuf: the test reads the file while
  // mosquitto_sub runs.
  return proc_.Start({"stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(brokerPort_), "-v",
                      "-t", "data/#", "-t", "logs/#"},
                     {}, dir_.path() / "messages.txt", true);
}

std::vector<Subscriber::Message> Subscriber::Messages() const {
  std::vector<Message> out;
  for (const auto& line : CompleteLines(dir_.path() / "messages.txt")) {
    // mosquitto_sub -v prints the topic, a space and the payload. Splitting at the first space
    // keeps any spaces within the payload.
    auto sp = line.find(' ');
    if (sp == std::string::npos) continue;
    out.push_back({line.substr(0, sp), line.substr(sp + 1)});
  }
  return out;
}

std::vector<Subscriber::Message> Subscriber::On(const std::string& topic) const {
  std::vector<Message> out;
  for (auto& m : Messages()) {
    if (m.topic == topic) out.push_back(std::move(m));
  }
  return out;
}

ManagerSim::ManagerSim(const std::string& config, const std::string& scenario)
    : log_(dir_.path() / "manager.log"), port_(testsupport::FreePort()) {
  WriteFile(dir_.path() / "config.json", config);
  WriteFile(dir_.path() / "scenario.json", scenario);
}

ManagerSim::~ManagerSim() { proc_.Stop(); }

bool ManagerSim::Start() {
  if (!proc_.Start({S7_MANAGERSIM_BIN, "--port", std::to_string(port_), "--config",
                    (dir_.path() / "config.json").string(), "--scenario", (dir_.path() / "scenario.json").string()},
                   {}, log_, true)) {
    return false;
  }
  // As in PlcSim::Start, the wait ends on a listening event or on the process's exit, and only a
  // running process counts as success.
  return WaitUntil([&] { return !events("listening").empty() || !proc_.Running(); }) && proc_.Running();
}

std::vector<nlohmann::json> ManagerSim::events(const std::string& kind) const { return jsonLines(log_, kind); }
std::vector<nlohmann::json> ManagerSim::Replies() const { return events("reply"); }
std::vector<nlohmann::json> ManagerSim::Errors() const { return events("error"); }

// The extra YAML is appended at the top level, so it must begin with an unindented key of its own,
// such as "s7:".
Driver::Driver(int managerPort, int brokerPort, const std::string& extraYaml) {
  std::ofstream(cfg_.path() / "config.yaml") << "driver:\n  id: d9\n  name: s7\n"
                                                "log:\n  level: 5\n  format: text\n"
                                                "driverGrpc:\n  host: 127.0.0.1\n  port: "
                                             << managerPort
                                             << "\n  waitTime: 200ms\n"
                                                "mq:\n  mqtt:\n    host: 127.0.0.1\n    port: "
                                             << brokerPort << "\n"
                                             << extraYaml;
}

// TZ is set to UTC and HOME to a directory of this object, so the run does not depend on the
// user's settings for these.
void Driver::Start() {
  child_ = std::make_unique<frametest::Child>(
      S7_DRIVER_BIN, std::vector<std::string>{"--config", cfg_.path().string(), "--serviceId", "s", "--project", "p"},
      std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"HOME", home_.path().string()}, {"TZ", "UTC"}},
      out_.path());
}

}  // namespace e2e
