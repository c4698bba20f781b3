#pragma once
// Record renderings for log and run-log texts: "{Field:value Other:value}",
// absent optional members as <nil>.
#include <string>

#include "models/models.h"
#include "s7/client.h"
#include "sdk/entity/entity.h"

namespace plc_driver {

std::string FormatTag(const models::Tag& tag);
std::string FormatOp(const models::Op& op);
std::string FormatCommand(const models::Command& cmd);
std::string FormatPoint(const entity::Point& point);
// A data item as "{Area:132 WordLen:2 DBNumber:1 Start:80 Amount:1 Data:[0] Error:}".
std::string FormatItem(const s7::S7DataItem& item);

}  // namespace plc_driver
