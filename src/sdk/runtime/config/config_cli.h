#pragma once
// The four long command-line options.
#include <optional>
#include <string>
#include <vector>

#include "sdk/core/result.h"

namespace runtime {

struct CommandLineOption {
  std::string name;  // also the settings key
  std::string help;
  std::string def;
  std::optional<std::string> value;  // set when given on the command line
};

struct CommandLine {
  std::vector<CommandLineOption> options;  // project, serviceId, groupId, config
};

// Parses the arguments after the program name. A help request or a malformed
// command line fails with the usage text (preceded by the parser's complaint).
core::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);
std::string Usage();

}  // namespace runtime
