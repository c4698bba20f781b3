#include "plc_driver/run_command.h"

#include "plc_driver/device.h"

namespace plc_driver {

void FillParams(models::Command* cmd) {
  for (auto& op : cmd->Ops) {
    auto p = cmd->Params.find(op.Param);
    // An op with no matching param keeps its own Value.
    if (p != cmd->Params.end()) op.Value = p->second;
  }
}

models::Op WriteTagOp(const models::WriteTagCmd& body) {
  models::Op op;
  op.Area = body.Area;
  op.Start = body.Start;
  op.DataType = body.DataType;
  op.BitIndex = models::BitIndex::Signed(body.BitIndex);
  op.Value = core::Value(body.Params);
  applyAddressing(op.Area, &op.DBNumber, &op.WordLen);
  return op;
}

}  // namespace plc_driver
