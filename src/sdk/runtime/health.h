#pragma once
// Readiness of the process for the diagnostics endpoint: ready while the link
// to the driver manager and the bus are both up.
#include <string>
#include <vector>

namespace runtime {

struct Readiness {
  bool ready = true;
  std::vector<std::string> reasons;  // "link down", "bus down", "bus cannot deliver: ..."
};

// `busProblem` empty: the bus is up; else it is the reason.
Readiness CheckReadiness(bool linkUp, const std::string& busProblem);
// {"ready":false,"reasons":["link down"]}
std::string ReadinessJson(const Readiness& r);

}  // namespace runtime
