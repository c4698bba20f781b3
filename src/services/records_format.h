#pragma once
// Record renderings for log and run-log texts: "{Field:value Other:value}",
// absent optional members as <nil>.
#include <string>

#include "models/models.h"
#include "sdk/entity/entity.h"

namespace services {

std::string FormatTag(const models::Tag& tag);
std::string FormatOp(const models::Op& op);
std::string FormatCommand(const models::Command& cmd);
std::string FormatPoint(const entity::Point& point);

}  // namespace services
