// s7-manager-sim --port PORT --config FILE [--scenario FILE]
// Serves the driver-manager side of the link on 127.0.0.1, prints one line
// once listening and one JSON line per reply, and runs until SIGINT/SIGTERM.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/managersim/manager_sim.h"
#include "tools/managersim/scenario.h"

namespace {

// Status 2 stands for bad arguments or unusable input files, 1 for a failed listen and 0 for a
// stop by signal.
int usage() {
  std::cerr << "usage: s7-manager-sim --port PORT --config FILE [--scenario FILE]\n";
  return 2;
}

// Leaves *out alone when the file cannot be opened. An empty file succeeds with an empty text; as
// the configuration, that means nothing is pushed on start streams.
bool readFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string port, config, scenario;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves the loop's own index past the value: with "--port 0 --config f", i goes from 1 to 2
    // here and the loop continues at 3. An option without a value fails before argv is overrun.
    auto take = [&](std::string* dst) {
      if (i + 1 >= argc) return false;
      *dst = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "--port")
      ok = take(&port);
    else if (a == "--config")
      ok = take(&config);
    else if (a == "--scenario")
      ok = take(&scenario);
    else
      ok = false;
    if (!ok) return usage();
  }
  if (port.empty() || config.empty()) return usage();
  int portNum = 0;
  try {
    // Throws when there are no digits or the number does not fit an int; both end in the usage
    // text. Port 0 is accepted and picks a free port, which the listening line reports.
    portNum = std::stoi(port);
  } catch (...) {
    return usage();
  }
  if (portNum < 0 || portNum > 65535) return usage();

  std::string doc;
  if (!readFile(config, &doc)) {
    std::cerr << "cannot read " << config << "\n";
    return 2;
  }
  nlohmann::json steps = nlohmann::json::array();
  if (!scenario.empty()) {
    std::string text;
    if (!readFile(scenario, &text)) {
      std::cerr << "cannot read " << scenario << "\n";
      return 2;
    }
    // With exceptions turned off, bad JSON comes back as a discarded value. Without --scenario,
    // steps stays an empty array.
    steps = nlohmann::json::parse(text, nullptr, false);
    if (steps.is_discarded() || !steps.is_array()) {
      std::cerr << "scenario is not a JSON array\n";
      return 2;
    }
  }

  // Stop signals are taken by sigwait only, never by the server threads.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // New threads inherit this mask, so it must be set before Start and runner create any.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::mutex outMu;
  // Called from server threads, the scenario thread and main, so the lock keeps lines whole. endl
  // flushes, so a reader on a pipe sees each line at once. It is declared before m because the
  // reply listener uses it until the server is down.
  auto print = [&](const std::string& line) {
    std::lock_guard l(outMu);
    std::cout << line << std::endl;
  };

  managersim::Manager m;
  m.SetConfig(doc);
  m.OnReply([&](const managersim::ReplyRecord& r) { print(managersim::ReplyLine(r)); });
  if (auto err = m.Start(portNum)) {
    std::cerr << err.Message() << "\n";
    return 1;
  }
  print(nlohmann::json{{"event", "listening"}, {"port", m.port()}}.dump());

  std::atomic<bool> stop{false};
  // A scenario error is only printed; the server keeps running until a signal comes.
  std::thread runner([&] {
    if (auto err = managersim::RunScenario(m, steps, print, stop))
      print(nlohmann::json{{"event", "error"}, {"error", err.Message()}}.dump());
  });

  int sig = 0;
  sigwait(&set, &sig);
  // Set before the join, which lasts until RunScenario returns. The runner uses m, so it is joined
  // before the shutdown.
  stop = true;
  runner.join();
  m.Shutdown();
  return 0;
}
