// A Run or WriteTag body through the whole write: the decoders, the
// parameter filling, the address bounds, the op checks and value conversion,
// the split into jobs that fit the PDU and the multi-writes themselves,
// answered by a transport whose replies come from the input. The body is the
// input up to the first NUL byte; the bytes after it are the replies.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/debug_logger.h"
#include "fake_transport.h"
#include "models/decode.h"
#include "s7/client.h"
#include "sdk/logger/logger.h"
#include "plc_driver/address_check.h"
#include "plc_driver/device.h"
#include "plc_driver/records_format.h"
#include "plc_driver/run_command.h"
#include "plc_driver/write_item.h"
#include "s7/write_jobs.h"

namespace {

void write(models::Command& cmd, s7::Client& client) {
  (void)plc_driver::FormatCommand(cmd);
  std::vector<s7::S7DataItem> items;
  for (auto& op : cmd.Ops) {
    plc_driver::applyAddressing(op.Area, &op.DBNumber, &op.WordLen);
    if (plc_driver::CheckAddress(op.Area, op.Start, op.Amount)) continue;
    if (op.Amount == 0) op.Amount = plc_driver::defaultAmount(op.DataType);
    if (op.Amount == 0) continue;
    auto item = plc_driver::WriteItemOf(codec::ParseDataType(op.DataType), op);
    if (!item.ok()) continue;
    // A bit is one bit item of one byte, at a bit address inside the 24 bits.
    if (op.DataType == "BOOL" && (item->WordLen != s7::S7WLBit || item->Amount != 1 || item->Data.size() != 1 ||
                                  item->Start < 0 || item->Start > 0xFFFFFF)) {
      __builtin_trap();
    }
    items.push_back(std::move(item).value());
  }
  const s7::WriteJobs jobs = s7::PlanWriteJobs(items, 240);
  size_t at = 0;
  for (size_t n : jobs.counts) {
    std::span<s7::S7DataItem> job = std::span<s7::S7DataItem>(items).subspan(at, n);
    int64_t data = 0;
    for (const auto& item : job) data += s7::WriteItemBytes(item);
    if (s7::WriteJobBytes(n, data) > 240) __builtin_trap();
    if (client.AGWriteMulti(job, static_cast<int>(n))) break;
    at += n;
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
    write(cmd.value(), client);
  }
  if (auto tag = models::DecodeWriteTagCmd(body); tag.ok()) {
    models::Command cmd;
    cmd.Ops.push_back(plc_driver::WriteTagOp(tag.value()));
    write(cmd, client);
  }
  return 0;
}
