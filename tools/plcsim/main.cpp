// s7-plcsim: an S7-200 SMART simulator on a TCP port, for demos and
// end-to-end runs of the driver.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>

#include "fault_file.h"
#include "memory_file.h"
#include "simulator.h"

int main(int argc, char** argv) {
  CLI::App app{"S7-200 SMART PLC simulator"};
  plcsim::Options options;
  options.port = 102;
  std::string memoryFile;
  app.add_option("--port", options.port, "TCP port (0: a free one)")->capture_default_str();
  app.add_option("--host", options.host, "address to listen on")->capture_default_str();
  app.add_option("--pdu", options.pdu, "largest PDU length granted")
      ->capture_default_str()
      ->check(CLI::Range(plcsim::PlcSimulator::kMinPdu, plcsim::PlcSimulator::kMaxPdu));
  app.add_option("--max-connections", options.maxConnections, "connections served at once (0: no limit)")
      ->capture_default_str();
  app.add_option("--memory", memoryFile, "YAML or JSON file with the initial memory")->check(CLI::ExistingFile);
  std::string faultFile;
  app.add_option("--fault-file", faultFile, "YAML or JSON fault, put in force on SIGUSR2");
  CLI11_PARSE(app, argc, argv);

  if (!memoryFile.empty()) {
    auto mem = plcsim::LoadMemoryFile(memoryFile);
    if (!mem) {
      fmt::print(stderr, "s7-plcsim: {}\n", mem.error());
      return 2;
    }
    options.memory = std::move(*mem);
  }

  // Block the signals before any thread starts so only sigwait sees them.
  // SIGUSR1 asks for the statistics, so runs from outside can count requests;
  // SIGUSR2 rereads the fault file, so they can make the PLC misbehave.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGUSR1);
  sigaddset(&stop, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  plcsim::PlcSimulator sim(std::move(options));
  if (auto err = sim.Start()) {
    fmt::print(stderr, "s7-plcsim: {}\n", err);
    return 2;
  }
  fmt::print("s7-plcsim listening on {} port {}\n", sim.host(), sim.port());
  std::fflush(stdout);

  int sig = 0;
  while (sigwait(&stop, &sig) == 0 && (sig == SIGUSR1 || sig == SIGUSR2)) {
    if (sig == SIGUSR2) {
      auto fault = faultFile.empty() ? core::Result<plcsim::Fault>(core::New("no --fault-file given"))
                                     : plcsim::LoadFaultFile(faultFile);
      if (fault) {
        sim.SetFault(*fault);
        fmt::print("{{\"event\":\"fault\",\"kind\":\"{}\",\"times\":{}}}\n", plcsim::FaultKindName(fault->kind),
                   fault->times);
      } else {
        fmt::print("{{\"event\":\"fault\",\"error\":{:?}}}\n", fault.error().Message());
      }
      std::fflush(stdout);
      continue;
    }
    const plcsim::Stats st = sim.GetStats();
    fmt::print(
        "{{\"event\":\"stats\",\"connects\":{},\"setup\":{},\"read\":{},\"write\":{},\"other\":{},"
        "\"open\":{},\"readItems\":[{}],\"writeItems\":[{}]}}\n",
        st.connects, st.setup, st.read, st.write, st.other, st.openConnections, fmt::join(st.readItems, ","),
        fmt::join(st.writeItems, ","));
    std::fflush(stdout);
  }
  sim.Stop();
  return 0;
}
