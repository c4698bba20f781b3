#pragma once
// The commands a Run or WriteTag request turns into before they are written.
#include "models/models.h"

namespace plc_driver {

// Every op whose param names a key of the command's params takes that value.
void FillParams(models::Command* cmd);

// The one op of a write-tag body, with its DB number and word length set.
models::Op WriteTagOp(const models::WriteTagCmd& body);

}  // namespace plc_driver
