#pragma once
// A logger writing into memory, and helpers to read its lines back.
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "sdk/logger/logger.h"
#include "sdk/logger/sink.h"

namespace logger::test {

struct Capture {
  std::ostringstream os;
  std::shared_ptr<OstreamSink> sink = std::make_shared<OstreamSink>(os);

  Logger Make(const std::string& format, LogLevel level = 5, Syslog syslog = {}) {
    Config cfg;
    cfg.Format = format;
    cfg.Level = level;
    cfg.Syslog = std::move(syslog);
    return NewLogger(cfg, sink);
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(os.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // The only line written, parsed with its member order kept.
  nlohmann::ordered_json OnlyJson() const {
    auto lines = Lines();
    if (lines.size() != 1) return nullptr;
    return nlohmann::ordered_json::parse(lines[0]);
  }
};

// Member names of a JSON object in their written order.
inline std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace logger::test
