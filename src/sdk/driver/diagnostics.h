#pragma once
// The optional diagnostics HTTP endpoint: process status and thread list.
#include <memory>
#include <string>

#include "sdk/core/error.h"
#include "sdk/driver/config.h"

namespace driver {

// "[host]:port" when the host contains ":", else "host:port".
std::string DiagnosticsAddress(const std::string& host, const std::string& port);

class DiagnosticsServer {
 public:
  DiagnosticsServer();
  ~DiagnosticsServer();
  // Binds the listening socket; an empty host means all interfaces, an empty
  // port a port chosen by the system.
  core::Error Listen(const std::string& host, const std::string& port);
  int Port() const { return port_; }
  // Serves until Stop or a failure; returns the failure.
  core::Error Serve();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// When enabled, serves the endpoint on a detached background thread. Listening
// and serving failures are logged at error level and not retried.
void StartDiagnostics(const DiagnosticsConfig& cfg);

}  // namespace driver
