#pragma once
// Call metadata the driver attaches: its identity on every stream (hex text so
// that any name travels as plain ASCII) and the project on instruct calls.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/core/error.h"

namespace runtime {

struct Config;

using Metadata = std::vector<std::pair<std::string, std::string>>;

// Lower-case hexadecimal of the text's bytes, two digits per byte.
std::string HexText(std::string_view text);

// serviceid, projectid, driverid and drivername, each hex encoded; keys are
// lower case as they travel.
Metadata IdentityMetadata(const Config& cfg);

// The one entry of the instruct calls: the project id as plain text.
Metadata ProjectMetadata(const Config& cfg);

// Fails when a value holds a byte outside printable ASCII (0x20-0x7E): the
// RPC library would refuse the call by aborting the process instead.
core::Error CheckMetadata(const Metadata& md);

}  // namespace runtime
