#pragma once
// Readiness of the process for the diagnostics endpoint: ready while the link
// to the driver manager and the bus are both up.
#include <string>
#include <vector>

namespace runtime {

struct Readiness {
  bool ready = true;
  std::vector<std::string> reasons;  // "link down", "bus down"
};

Readiness CheckReadiness(bool linkUp, bool busUp);
// {"ready":false,"reasons":["link down"]}
std::string ReadinessJson(const Readiness& r);

}  // namespace runtime
