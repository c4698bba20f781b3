#pragma once
// Decoding of the driver configuration and of command bodies: keys match
// without regard to case, unknown keys are ignored, missing keys leave the
// zero value, integers must be numbers without a fraction.
#include <string_view>

#include "models/models.h"
#include "sdk/core/result.h"

namespace models {

core::Result<SiemensConfigs> DecodeSiemensConfigs(std::string_view json);
core::Result<Command> DecodeCommand(std::string_view json);
core::Result<WriteTagCmd> DecodeWriteTagCmd(std::string_view json);

}  // namespace models
