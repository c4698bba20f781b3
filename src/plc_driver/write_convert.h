#pragma once
// A command op's value to the bytes to write. A single bit is merged into the
// byte read from the PLC first, which is why this lives beside the connection
// and not in the pure codec.
#include <string>

#include "models/models.h"
#include "s7/client.h"
#include "sdk/core/context.h"
#include "sdk/core/result.h"
#include "sdk/core/value.h"
#include "codec/data_type.h"

namespace plc_driver {

// The bytes to write for `value` as `type` (parsed from op.DataType, which an
// unknown type's failure names). For "BOOL" the byte at the op's address is
// read through `client` and returned with bit BitIndex set or cleared;
// nothing is written here.
core::Result<core::Bytes> WriteTypeConvert(const core::Context& ctx, codec::DataType type, const core::Value& value,
                                           s7::Client& client, const models::Op& op);
// True when err is a bit write's read whose exchange failed (time-out, broken
// or foreign reply, lost connection), as opposed to a refused item or a bad
// value: the connection's state is unknown and it must not serve again.
bool IsBitReadExchangeFailure(const core::Error& err);
// The same for a type name not parsed yet.
core::Result<core::Bytes> WriteTypeConvert(const core::Context& ctx, const std::string& typeName,
                                           const core::Value& value, s7::Client& client, const models::Op& op);

}  // namespace plc_driver
