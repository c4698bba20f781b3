// s7-plcsim: S7-200 SMART simulators on one or more TCP ports, for demos,
// end-to-end runs of the driver and benchmarks with many PLCs.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>

#include "farm.h"
#include "fault_file.h"
#include "memory_file.h"
#include "reply_delay.h"
#include "simulator.h"

int main(int argc, char** argv) {
  CLI::App app{"S7-200 SMART PLC simulator"};
  plcsim::Options options;
  std::vector<uint16_t> ports;
  std::vector<std::string> ranges;
  size_t hung = 0;
  std::string memoryFile;
  app.add_option("--port", ports, "TCP port (0: a free one); repeat for more PLCs (default 102)");
  app.add_option("--ports", ranges, "FIRST-LAST: one PLC per port of the range; may be repeated");
  app.add_option("--hung-ports", hung, "the first N PLCs take connections but never answer")->capture_default_str();
  app.add_option("--host", options.host, "address to listen on")->capture_default_str();
  app.add_option("--pdu", options.pdu, "largest PDU length granted")
      ->capture_default_str()
      ->check(CLI::Range(plcsim::PlcSimulator::kMinPdu, plcsim::PlcSimulator::kMaxPdu));
  app.add_option("--max-connections", options.maxConnections, "connections served at once (0: no limit)")
      ->capture_default_str();
  app.add_option("--memory", memoryFile, "YAML or JSON file with the initial memory")->check(CLI::ExistingFile);
  std::string faultFile;
  app.add_option("--fault-file", faultFile, "YAML or JSON fault, put in force on SIGUSR2");
  std::string replyDelay;
  app.add_option("--reply-delay", replyDelay,
                 "time each S7 job takes to answer, one job of a connection at a time: 0, N us, N ms or N s "
                 "(default 0; overrides plc.replyDelay of the memory file)");
  CLI11_PARSE(app, argc, argv);

  if (!memoryFile.empty()) {
    auto mem = plcsim::LoadMemoryFile(memoryFile);
    if (!mem) {
      fmt::print(stderr, "s7-plcsim: {}\n", mem.error());
      return 2;
    }
    options.memory = std::move(*mem);
  }
  if (!replyDelay.empty()) {
    auto delay = plcsim::ParseReplyDelay(replyDelay);
    if (!delay) {
      fmt::print(stderr, "s7-plcsim: {}\n", delay.error());
      return 2;
    }
    options.memory.Plc().replyDelay = *delay;
  }
  for (const auto& r : ranges) {
    auto more = plcsim::ParsePortRange(r);
    if (!more) {
      fmt::print(stderr, "s7-plcsim: {}\n", more.error());
      return 2;
    }
    ports.insert(ports.end(), more->begin(), more->end());
  }
  if (ports.empty()) ports.push_back(102);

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

  plcsim::Farm farm(std::move(options), std::move(ports), hung);
  if (auto err = farm.Start()) {
    fmt::print(stderr, "s7-plcsim: {}\n", err);
    return 2;
  }
  for (size_t i = 0; i < farm.size(); ++i)
    fmt::print("s7-plcsim listening on {} port {}{}\n", farm.at(i).host(), farm.at(i).port(),
               farm.hung(i) ? " (hung)" : "");
  std::fflush(stdout);

  int sig = 0;
  while (sigwait(&stop, &sig) == 0 && (sig == SIGUSR1 || sig == SIGUSR2)) {
    if (sig == SIGUSR2) {
      auto fault = faultFile.empty() ? core::Result<plcsim::Fault>(core::New("no --fault-file given"))
                                     : plcsim::LoadFaultFile(faultFile);
      if (fault) {
        // Hung endpoints keep their silence; the fault goes to the others.
        for (size_t i = 0; i < farm.size(); ++i) {
          if (!farm.hung(i)) farm.at(i).SetFault(*fault);
        }
        fmt::print("{{\"event\":\"fault\",\"kind\":\"{}\",\"times\":{}}}\n", plcsim::FaultKindName(fault->kind),
                   fault->times);
      } else {
        fmt::print("{{\"event\":\"fault\",\"error\":{:?}}}\n", fault.error().Message());
      }
      std::fflush(stdout);
      continue;
    }
    const plcsim::Stats st = farm.TotalStats();
    std::vector<std::string> counters;
    for (const auto& c : st.readCounters)
      counters.push_back(fmt::format(R"({{"at":{},"next":{},"sending":[{}],"spoilt":[{}]}})", c.at, c.next,
                                     fmt::join(c.sending, ","), fmt::join(c.spoilt, ",")));
    fmt::print(
        "{{\"event\":\"stats\",\"connects\":{},\"setup\":{},\"read\":{},\"write\":{},\"other\":{},"
        "\"open\":{},\"readItems\":[{}],\"writeItems\":[{}],\"readCounters\":[{}]}}\n",
        st.connects, st.setup, st.read, st.write, st.other, st.openConnections, fmt::join(st.readItems, ","),
        fmt::join(st.writeItems, ","), fmt::join(counters, ","));
    std::fflush(stdout);
  }
  farm.Stop();
  return 0;
}
