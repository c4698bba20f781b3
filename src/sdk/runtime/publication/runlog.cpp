// Run logs: short per-device messages shown to operators, sent over the bus.
// They never report a failure to the driver, nor hold it while they go out.
#include <chrono>
#include <ctime>

#include "sdk/core/json.h"
#include "sdk/runtime/app.h"
#include "sdk/runtime/publication/scratch.h"
#include "sdk/entity/format_v.h"

namespace runtime {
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

// Nobody waits for a run log: it goes out in the background, and what became
// of it is counted when the bus knows. A full bus holds the caller no longer
// than the bus time-out.
void send(Application& a, const std::vector<std::string>& topic, const core::Bytes& payload) {
  if (!a.mq) return;
  std::function<void()> cancel;
  core::Context ctx;
  if (a.cfg.MQ.Timeout.count() > 0) ctx = core::WithTimeout(ctx, a.cfg.MQ.Timeout, &cancel);
  core::CancelGuard guard(cancel);
  const auto began = std::chrono::steady_clock::now();
  a.mq->PublishInBackground(ctx, topic, payload, [metrics = a.metrics, began](const core::Error& err) {
    metrics->Bus().Published(BusKind::Logs, std::chrono::steady_clock::now() - began, !err);
  });
}

// {"message":<message>,"time":"..."} into the scratch's json buffer; false
// when the message cannot be written.
template <typename WriteMessage>
bool build(Scratch& scratch, WriteMessage writeMessage) {
  core::json::Writer w(std::move(scratch.json));
  w.BeginObject();
  w.Key("message");
  core::Error err = writeMessage(w);
  if (!err) {
    w.Key("time");
    w.String(localTimeText());
    w.EndObject();
  }
  scratch.json = w.Take();
  return !err;
}

void publishLog(Application& a, const std::vector<std::string>& topic, const core::Value& msg) {
  ScratchLease scratch;
  if (!build(*scratch, [&](core::json::Writer& w) { return w.Value(msg); })) return;  // nothing is sent
  send(a, topic, scratch->Payload(scratch->json));
}

}  // namespace

void Application::Log(const std::string& topic, const core::Value& msg) { publishLog(*this, {"logs", topic}, msg); }

void Application::LogDebug(const std::string& table, const std::string& id, const core::Value& message) {
  publishLog(*this, {"logs", cfg.Project, "debug", table, id}, message);
}

void Application::LogInfo(const std::string& table, const std::string& id, const core::Value& message) {
  publishLog(*this, {"logs", cfg.Project, "info", table, id}, message);
}

void App::LogInfoPoint(const std::string& table, const std::string& id, std::string_view prefix,
                       const entity::Point& point) {
  std::string text(prefix);
  entity::AppendPointV(text, point);
  LogInfo(table, id, core::Value(std::move(text)));
}

void Application::LogInfoPoint(const std::string& table, const std::string& id, std::string_view prefix,
                               const entity::Point& point) {
  // The bytes build() writes for the text prefix + %+v of the point, escaped
  // as the point is rendered rather than laid out first and escaped after.
  ScratchLease scratch;
  std::string& json = scratch->json;
  json.append("{\"message\":\"");
  entity::AppendPointVEscaped(json, prefix, point);
  json.append("\",\"time\":");
  core::json::AppendString(json, localTimeText());
  json.push_back('}');
  send(*this, {"logs", cfg.Project, "info", table, id}, scratch->Payload(json));
}

void Application::LogWarn(const std::string& table, const std::string& id, const core::Value& message) {
  publishLog(*this, {"logs", cfg.Project, "warn", table, id}, message);
}

void Application::LogError(const std::string& table, const std::string& id, const core::Value& message) {
  publishLog(*this, {"logs", cfg.Project, "error", table, id}, message);
}

}  // namespace runtime
