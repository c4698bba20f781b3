#pragma once
// A fault for the s7-plcsim process, given as a small YAML or JSON mapping so
// that end-to-end runs can switch faults while the simulator serves:
//   {kind: dropMidReply, on: read, times: 1, keepBytes: 12}
#include <string>

#include "sdk/core/result.h"
#include "simulator.h"

namespace plcsim {

core::Result<Fault> ParseFault(const std::string& text);
core::Result<Fault> LoadFaultFile(const std::string& path);
// The kind's name as ParseFault takes it.
const char* FaultKindName(FaultKind kind);

}  // namespace plcsim
