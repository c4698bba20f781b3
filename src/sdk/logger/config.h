#pragma once
#include <cstdint>
#include <string>

namespace logger {

// Unsigned level number of the configuration: 0-2 error, 3 warning, 4 info,
// 5 debug, anything else info.
using LogLevel = uint32_t;

struct Syslog {
  std::string ServiceName;
  std::string ProjectId;
};

struct Config {
  LogLevel Level = 4;
  std::string Format;  // "json" for JSON lines, anything else text
  std::string Output;  // "stdout", "stderr" or "file"
  std::string OutputFile;
  int64_t MaxAge = 0;        // days
  int64_t RotationTime = 0;  // read but unused by the size rotation
  int64_t RotationSize = 0;  // megabytes
  uint64_t RotationCount = 0;
  ::logger::Syslog Syslog;
};

}  // namespace logger
