#pragma once
// Connection options that need more than a type check: the time-out in the
// driver configuration's duration forms, and the session password's sources.
#include <chrono>
#include <optional>
#include <string>

#include "sdk/core/result.h"

namespace s7ctl {

// "2s", "250ms", "1m" as in the driver configuration; a plain number
// ("5", "0.3") counts seconds. Between 10 ms and 1 h.
core::Result<std::chrono::nanoseconds> ParseTimeout(const std::string& text);

// A duration option in the forms of --timeout, within the bounds; errors
// name the option.
struct DurationBounds {
  std::chrono::nanoseconds min, max;
  const char* minText;
  const char* maxText;
};
core::Result<std::chrono::nanoseconds> ParseDurationOption(const std::string& option, const std::string& text,
                                                           const DurationBounds& bounds);

// Where the session password may come from, first given wins: the command
// line, a file (its first line), the environment. Errors name the source,
// never the password.
struct PasswordSources {
  std::string commandLine;    // --password
  std::string file;           // --password-file
  const char* env = nullptr;  // S7CTL_PASSWORD; null when unset
};
core::Result<std::optional<std::string>> ResolvePassword(const PasswordSources& from);

}  // namespace s7ctl
