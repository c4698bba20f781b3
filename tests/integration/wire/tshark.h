#pragma once
// tshark as a child process: a live capture on the loopback interface for one
// TCP port, and the dissection of the capture afterwards with TPKT decoding
// forced on that port (the s7comm dissector is found through it).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "sdk/core/error.h"
#include "sdk/core/result.h"

namespace plcsim::test {

bool TsharkAvailable();

class Capture {
 public:
  Capture(std::filesystem::path file, uint16_t port) : file_(std::move(file)), port_(port) {}
  // Starts tshark and returns once it captures: after its "Capturing on" line,
  // TCP connections to the port are opened until tshark shows one of them.
  core::Error Start();
  // Stops tshark by its pid once it has taken every packet sent so far.
  core::Error Stop();
  // Dissects the capture file; extra tshark arguments select the output.
  core::Result<std::string> Dissect(const std::vector<std::string>& args) const;

 private:
  core::Error sync(std::chrono::milliseconds bound);

  std::filesystem::path file_;
  uint16_t port_;
  ChildProcess tshark_;
};

}  // namespace plcsim::test
