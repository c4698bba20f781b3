#pragma once
// The optional diagnostics HTTP endpoint: process status, thread list,
// metrics, liveness and readiness, and the status page.
#include <functional>
#include <memory>
#include <string>

#include "sdk/core/error.h"
#include "sdk/runtime/config/config.h"
#include "sdk/runtime/health.h"

namespace runtime {

class Metrics;
namespace status {
class Board;
}

// What the endpoint serves beyond the process pages; absent parts are left
// out (/metrics answers 404, /readyz counts as ready, no status page without
// a board and metrics).
struct DiagnosticsSources {
  std::shared_ptr<Metrics> metrics;
  std::function<Readiness()> ready;
  std::shared_ptr<status::Board> board;
};

// "[host]:port" when the host contains ":", else "host:port".
std::string DiagnosticsAddress(const std::string& host, const std::string& port);

class DiagnosticsServer {
 public:
  explicit DiagnosticsServer(DiagnosticsSources sources = {});
  ~DiagnosticsServer();
  // Binds the listening socket; an empty host means the loopback interface
  // only (the pages are for the operator on the machine, not the plant
  // network), an empty port a port chosen by the system.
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
void StartDiagnostics(const DiagnosticsConfig& cfg, DiagnosticsSources sources = {});

}  // namespace runtime
