// A Run or WriteTag body through what happens before the multi-write: the
// decoders, the parameter filling, the address bounds and the value
// conversion (a bit write reads its byte through a client whose replies come
// from the input). The body is the input up to the first NUL byte; the bytes
// after it are the replies.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/debug_logger.h"
#include "fake_transport.h"
#include "models/decode.h"
#include "s7/client.h"
#include "sdk/logger/logger.h"
#include "plc_driver/address_check.h"
#include "plc_driver/device.h"
#include "plc_driver/records_format.h"
#include "plc_driver/run_command.h"
#include "plc_driver/write_convert.h"

namespace {

void convert(models::Command& cmd, s7::Client& client) {
  (void)plc_driver::FormatCommand(cmd);
  for (auto& op : cmd.Ops) {
    plc_driver::applyAddressing(op.Area, &op.DBNumber, &op.WordLen);
    if (plc_driver::CheckAddress(op.Area, op.Start, op.Amount)) continue;
    if (op.Amount == 0) op.Amount = plc_driver::defaultAmount(op.DataType);
    if (op.Amount == 0) continue;
    auto bytes = plc_driver::WriteTypeConvert(core::Context(), op.DataType, op.Value, client, op);
    if (!bytes.ok()) continue;
    // Only a bit write has a fixed size: the one byte it read, bit merged.
    if (op.DataType == "BOOL" && bytes->size() != 1) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::InitDebugLogger();
  const auto* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  const size_t bodyLen = nul ? static_cast<size_t>(nul - data) : size;
  std::string_view body(reinterpret_cast<const char*>(data), bodyLen);
  FuzzedDataProvider replies(data + bodyLen, size - bodyLen);
  auto transport = std::make_shared<s7fuzz::FakeTransport>(replies, 240);
  s7::ClientImpl client(transport);

  if (auto cmd = models::DecodeCommand(body); cmd.ok()) {
    plc_driver::FillParams(&cmd.value());
    for (const auto& op : cmd->Ops) {
      auto p = cmd->Params.find(op.Param);
      if (p != cmd->Params.end() && !(op.Value == p->second)) __builtin_trap();
    }
    convert(cmd.value(), client);
  }
  if (auto tag = models::DecodeWriteTagCmd(body); tag.ok()) {
    models::Command cmd;
    cmd.Ops.push_back(plc_driver::WriteTagOp(tag.value()));
    convert(cmd, client);
  }
  return 0;
}
