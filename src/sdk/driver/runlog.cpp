// Run logs: short per-device messages shown to operators, sent over the bus.
// They never report a failure to the driver.
#include <chrono>
#include <ctime>

#include "sdk/core/json.h"
#include "sdk/driver/app.h"

namespace driver {
namespace {

// "2026-12-14 20:00:00" in the local zone.
std::string localTimeText() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

void publishLog(app& a, const std::vector<std::string>& topic, const core::Value& msg) {
  core::json::Writer w;
  w.BeginObject();
  w.Key("message");
  if (w.Value(msg)) return;  // not serialisable: nothing is sent
  w.Key("time");
  w.String(localTimeText());
  w.EndObject();
  if (!a.mq) return;
  // Bounded by the bus time-out when one is configured, so that a stalled
  // bus cannot hold the polling thread that reports through here.
  std::function<void()> cancel;
  core::Context ctx;
  if (a.cfg.MQ.Timeout.count() > 0) ctx = core::WithTimeout(ctx, a.cfg.MQ.Timeout, &cancel);
  core::CancelGuard guard(cancel);
  const std::string& json = w.str();
  const auto began = std::chrono::steady_clock::now();
  const bool ok = !a.mq->Publish(ctx, topic, core::Bytes(json.begin(), json.end()));
  a.metrics->Bus().Published(BusKind::Logs, std::chrono::steady_clock::now() - began, ok);
}

}  // namespace

void app::Log(const std::string& topic, const core::Value& msg) { publishLog(*this, {"logs", topic}, msg); }

void app::LogDebug(const std::string& table, const std::string& id, const core::Value& message) {
  publishLog(*this, {"logs", cfg.Project, "debug", table, id}, message);
}

void app::LogInfo(const std::string& table, const std::string& id, const core::Value& message) {
  publishLog(*this, {"logs", cfg.Project, "info", table, id}, message);
}

void app::LogWarn(const std::string& table, const std::string& id, const core::Value& message) {
  publishLog(*this, {"logs", cfg.Project, "warn", table, id}, message);
}

void app::LogError(const std::string& table, const std::string& id, const core::Value& message) {
  publishLog(*this, {"logs", cfg.Project, "error", table, id}, message);
}

}  // namespace driver
