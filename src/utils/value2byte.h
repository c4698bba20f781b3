#pragma once
// A command value to the PLC bytes of an S7 type. Numbers are written
// big-endian; a single bit is merged into the byte read from the PLC first.
#include <string>

#include "models/models.h"
#include "s7/client.h"
#include "sdk/core/context.h"
#include "sdk/core/result.h"
#include "sdk/core/value.h"

namespace utils {

// The bytes to write for `value` as `typeName`. For "BOOL" the byte at the
// op's address is read through `client` and returned with bit BitIndex set or
// cleared; nothing is written here.
core::Result<core::Bytes> WriteTypeConvert(const core::Context& ctx, const std::string& typeName,
                                           const core::Value& value, s7::Client& client, models::Op op);

// A data item as "{Area:132 WordLen:2 DBNumber:1 Start:80 Amount:1 Data:[0] Error:}".
std::string FormatItem(const s7::S7DataItem& item);

}  // namespace utils
