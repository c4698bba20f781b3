#pragma once
// Initial memory from a small YAML or JSON document (format in README.md).
#include <string>

#include "memory.h"
#include "sdk/core/result.h"

namespace plcsim {

core::Result<Memory> ParseMemory(const std::string& text);
core::Result<Memory> LoadMemoryFile(const std::string& path);

}  // namespace plcsim
