#pragma once
// The "plc" section of the memory file: run state, clock, password, identity
// and block table.
#include <yaml-cpp/yaml.h>

#include "plc_state.h"
#include "sdk/core/error.h"

namespace plcsim {

core::Error ApplyPlcSection(const YAML::Node& node, PlcState& plc);

}  // namespace plcsim
