/*
 * Plays a JSON array of steps against a Manager, one after another on the calling thread.
 * RunScenario checks the shape of the array and hands each step object to step(), which picks the
 * Manager call by the "op" text and turns the outcome into a core::Error. A step that fails is
 * reported and the run goes on, so a later step cannot count on an earlier one having worked. The
 * stop flag is shared with the caller and is read between steps and inside the waits. ReplyLine
 * stands apart and turns a reply record into one line of JSON.
 */
#include "tools/managersim/scenario.h"

#include "driver/driver.pb.h"

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

namespace managersim {

namespace {

// A missing key and an explicit null both give "". A number or object is passed on as its JSON
// text, so an id of 5 becomes "5" and {"name":"open"} keeps its braces and quotes.
std::string text(const nlohmann::json& step, const char* key) {
  auto it = step.find(key);
  if (it == step.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Falls back to def for a value of another type too: the string "5" is not converted. A fraction
// is cut off, so 1.5 gives 1.
int64_t number(const nlohmann::json& step, const char* key, int64_t def) {
  auto it = step.find(key);
  return it != step.end() && it->is_number() ? it->get<int64_t>() : def;
}

// Enum names as in the contract; an unknown name gives SERVING / the first code.
int servingStatus(const std::string& s) {
  // The parser leaves v untouched when the name is unknown, so this first value is the fallback,
  // also for a step without a status.
  auto v = driver::HealthCheckResponse::SERVING;
  driver::HealthCheckResponse::ServingStatus_Parse(s, &v);
  return v;
}

int errorCode(const std::string& s) {
  auto v = driver::Error::Schema;
  driver::Error::ErrorCode_Parse(s, &v);
  return v;
}

// Sleeps in short slices so that a stop request ends the scenario promptly.
void pause(int64_t ms, const std::atomic<bool>& stop) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stop && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Returns an empty error when the step was carried out and a filled one when it timed out, was
// refused or could not be understood.
core::Error step(Manager& m, const nlohmann::json& s, const std::atomic<bool>& stop) {
  std::string op = text(s, "op");
  auto timeout = std::chrono::milliseconds(number(s, "timeoutMs", 30000));
  // The text of a successful send is dropped, since a step only has to tell whether it failed.
  auto sent = [](const core::Result<std::string>& r) { return r.ok() ? core::Error() : r.error(); };
  if (op == "waitStreams") {
    int count = static_cast<int>(number(s, "count", kStreamKinds));
    // The condition also holds once stop is set, so ending the tool is not reported as a wait that
    // failed.
    if (!m.WaitUntil([&] { return stop || m.OpenStreamsTotal() >= count; }, timeout)) {
      return core::Errorf("streams open: {}", m.OpenStreamsTotal());
    }
  } else if (op == "waitReplies") {
    size_t count = static_cast<size_t>(number(s, "count", 1));
    // Compares with the whole size of Replies(), not with the number that came in since this step
    // began.
    if (!m.WaitUntil([&] { return stop || m.Replies().size() >= count; }, timeout)) {
      return core::Errorf("replies: {}", m.Replies().size());
    }
  } else if (op == "start") {
    return sent(m.SendStart(text(s, "config")));
  } else if (op == "schema") {
    return sent(m.SendSchema());
  } else if (op == "run") {
    return sent(m.SendRun(text(s, "table"), text(s, "id"), text(s, "serialNo"), text(s, "command")));
  } else if (op == "writeTag") {
    return sent(m.SendWriteTag(text(s, "table"), text(s, "id"), text(s, "serialNo"), text(s, "command")));
  } else if (op == "batchRun") {
    std::vector<std::string> ids;
    // If "ids" is missing or no array, the list stays empty and the call is still made.
    if (auto it = s.find("ids"); it != s.end() && it->is_array()) {
      for (const auto& id : *it) ids.push_back(id.is_string() ? id.get<std::string>() : id.dump());
    }
    return sent(m.SendBatchRun(text(s, "table"), ids, text(s, "serialNo"), text(s, "command")));
  } else if (op == "debug") {
    return sent(m.SendDebug(text(s, "data")));
  } else if (op == "httpProxy") {
    return sent(m.SendHttpProxy(text(s, "type"), text(s, "headers"), text(s, "data")));
  } else if (op == "health") {
    // Built from scratch for each step, so whatever the step leaves out takes its default and is
    // not carried over from an earlier health step.
    HealthAnswer a;
    a.status = servingStatus(text(s, "status"));
    a.fail = s.value("fail", false);
    if (auto it = s.find("errors"); it != s.end() && it->is_array()) {
      for (const auto& e : *it) a.errors.emplace_back(errorCode(text(e, "code")), text(e, "message"));
    }
    m.SetHealth(a);
  } else if (op == "drop" || op == "refuse" || op == "accept") {
    auto kind = StreamKindFromName(text(s, "stream"));
    if (!kind) return core::Errorf("unknown stream {}", text(s, "stream"));
    // Refuse and accept share one call that differs only in the flag: true for "refuse", false for
    // "accept".
    if (op == "drop")
      m.Drop(*kind);
    else
      m.Refuse(*kind, op == "refuse");
  } else if (op == "unary") {
    m.SetUnaryAnswer(text(s, "method"), UnaryAnswer{s.value("status", true), text(s, "info"), text(s, "result")});
  } else if (op == "waitFile") {
    // Lets a test gate the next steps: it creates the file when it is ready.
    const std::filesystem::path path = text(s, "path");
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::error_code ec;
    // The error_code overload does not throw, so a path that cannot be examined counts as not
    // there yet and is tried again until the deadline.
    while (!stop && !std::filesystem::exists(path, ec)) {
      if (std::chrono::steady_clock::now() >= until) return core::Errorf("no file {}", path.string());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } else if (op == "pause") {
    pause(number(s, "ms", 0), stop);
  } else if (op == "restart") {
    // The port is read before the shutdown so that the manager comes back where its peers expect
    // it. A stop request shortens the down time, but Start is still called.
    int port = m.port();
    m.Shutdown();
    pause(number(s, "downMs", 0), stop);
    return m.Start(port);
  } else {
    return core::Errorf("unknown op {}", op);
  }
  return {};
}

}  // namespace

core::Error RunScenario(Manager& m, const nlohmann::json& steps, const std::function<void(const std::string&)>& report,
                        const std::atomic<bool>& stop) {
  if (!steps.is_array()) return core::New("scenario must be a JSON array of steps");
  for (size_t i = 0; i < steps.size() && !stop; ++i) {
    // A step that is no object ends the whole run, unlike a failure inside step(), which is only
    // reported. Steps are counted from 0 in both messages.
    if (!steps[i].is_object()) return core::Errorf("step {} is not an object", i);
    if (auto err = step(m, steps[i], stop)) {
      report(nlohmann::json{{"event", "error"}, {"step", i}, {"error", err.Message()}}.dump());
    }
  }
  return {};
}

std::string ReplyLine(const ReplyRecord& r) {
  // Starts as an object so that a record with nothing in it prints {} and not null.
  nlohmann::json sent = nlohmann::json::object();
  for (const auto& [k, v] : r.sent) sent[k] = v;
  nlohmann::json line{
      {"event", "reply"}, {"stream", StreamName(r.kind)}, {"request", r.request}, {"reply", r.body}, {"sent", sent}};
  // Invalid UTF-8 from a peer must not stop the tool.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace managersim
