#pragma once
// A command op to the item that writes it, or the reason it cannot be written
// as asked. Pure: nothing is read from or sent to the PLC here, so a refused
// op costs no request.
#include "codec/data_type.h"
#include "models/models.h"
#include "s7/client.h"
#include "sdk/core/result.h"

namespace plc_driver {

// `op` has its addressing applied and its amount set (a default one
// included). A BOOL becomes one bit item at its byte's bit `BitIndex`, so the
// PLC changes that bit alone; other types become an item of the op's bytes,
// whose count must be the type's size. Counters and timers are addressed by
// number and written with their whole value.
core::Result<s7::S7DataItem> WriteItemOf(codec::DataType type, const models::Op& op);

}  // namespace plc_driver
