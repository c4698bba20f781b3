#pragma once
// A tag's address in the notation of the S7-200 SMART programming tool, for
// the operator's eyes (the status page): VW100, V10.3, IB0, AIW0, T37, C5.
#include <string>

#include "codec/data_type.h"
#include "models/models.h"

namespace plc_driver {

// Bits as byte.bit, 1/2/4-byte values as B/W/D, other sizes (texts, 64-bit
// values) by their first byte as B. Data block 1 is V memory; another data
// block takes the DBn.DBX/B/W/D form. An area the driver does not read shows
// its code.
std::string TagAddress(const models::Tag& tag, codec::DataType type);

}  // namespace plc_driver
