#include "options.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>

#include "sdk/runtime/config/config_convert.h"

namespace s7ctl {
namespace {

constexpr std::chrono::nanoseconds kMinTimeout = std::chrono::milliseconds(10);
constexpr std::chrono::nanoseconds kMaxTimeout = std::chrono::hours(1);

// A plain number in seconds, as --timeout always took; nothing otherwise.
std::optional<std::chrono::nanoseconds> plainSeconds(const std::string& text) {
  double secs = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, secs);
  if (ec != std::errc() || p != end || !std::isfinite(secs) || std::fabs(secs) > 1e9) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secs));
}

}  // namespace

core::Result<std::chrono::nanoseconds> ParseDurationOption(const std::string& option, const std::string& text,
                                                           const DurationBounds& bounds) {
  std::chrono::nanoseconds d{0};
  if (auto secs = plainSeconds(text)) {
    d = *secs;
  } else {
    auto parsed = runtime::ParseDuration(text);
    if (!parsed) return core::Errorf("{} {:?}: not a duration such as 2s, 250ms, 1m or 5 (seconds)", option, text);
    d = *parsed;
  }
  if (d < bounds.min || d > bounds.max) {
    return core::Errorf("{} {:?}: must lie between {} and {}", option, text, bounds.minText, bounds.maxText);
  }
  return d;
}

core::Result<std::chrono::nanoseconds> ParseTimeout(const std::string& text) {
  return ParseDurationOption("--timeout", text, {kMinTimeout, kMaxTimeout, "10ms", "1h"});
}

core::Result<std::optional<std::string>> ResolvePassword(const PasswordSources& from) {
  if (!from.commandLine.empty()) return std::optional<std::string>(from.commandLine);
  if (!from.file.empty()) {
    std::ifstream in(from.file);
    if (!in) return core::Errorf("--password-file {}: {}", from.file, std::strerror(errno));
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return core::Errorf("--password-file {}: the first line is empty", from.file);
    return std::optional<std::string>(line);
  }
  if (from.env && *from.env) return std::optional<std::string>(from.env);
  return std::optional<std::string>();
}

}  // namespace s7ctl
