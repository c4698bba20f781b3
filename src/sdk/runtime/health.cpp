#include "sdk/runtime/health.h"

#include "sdk/core/json.h"

namespace runtime {

Readiness CheckReadiness(bool linkUp, const std::string& busProblem) {
  Readiness r;
  if (!linkUp) r.reasons.emplace_back("link down");
  if (!busProblem.empty()) r.reasons.push_back(busProblem);
  r.ready = r.reasons.empty();
  return r;
}

std::string ReadinessJson(const Readiness& r) {
  core::json::Writer w;
  w.BeginObject();
  w.Key("ready");
  w.Bool(r.ready);
  w.Key("reasons");
  w.BeginArray();
  for (const auto& reason : r.reasons) w.String(reason);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

}  // namespace runtime
