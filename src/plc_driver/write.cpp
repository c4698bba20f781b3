// Commands and single-tag writes: resolve the device from the stored
// configuration, convert every op's value, write all items at once.
#include <fmt/ranges.h>

#include <algorithm>
#include <string_view>

#include "codec/log.h"
#include "models/decode.h"
#include "plc_driver/address_check.h"
#include "plc_driver/areas.h"
#include "plc_driver/device.h"
#include "plc_driver/records_format.h"
#include "plc_driver/run_command.h"
#include "plc_driver/s7_driver.h"
#include "plc_driver/write_item.h"
#include "s7/errors.h"
#include "s7/write_jobs.h"
#include "sdk/core/format.h"
#include "sdk/logger/logger.h"

namespace plc_driver {
namespace {

std::string_view textOf(const core::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A job that failed before anything was sent says nothing about the
// connection; any other failure may leave a reply due that would answer the
// next request.
bool refusedBeforeSending(const core::Error& err) {
  for (int code : {s7::errCliSizeOverPDU, s7::errCliTooManyItems, s7::errCliInvalidParams}) {
    if (s7::HasCode(err, code)) return true;
  }
  return false;
}

}  // namespace

core::Result<models::Device> S7Driver::resolveDevice(const core::Context& ctx, const std::string& table,
                                                     const std::string& id) {
  // Only the named table and device are merged, and without their tags: a
  // write uses the settings alone, whose merge comes out the same, and a
  // request then costs one device's settings instead of copying the whole
  // plant's tag lists (and logs only that device's merge lines).
  const auto stored = SiemensConfigs();
  models::SiemensConfigs narrowed;
  narrowed.ID = stored->ID;
  narrowed.Name = stored->Name;
  narrowed.DriverType = stored->DriverType;
  narrowed.Device.Settings = stored->Device.Settings;
  narrowed.Device.Commands = stored->Device.Commands;
  for (const auto& t : stored->Tables) {
    if (t.Id != table) continue;
    models::Tables one;
    one.Id = t.Id;
    one.DeviceConfig.Settings = t.DeviceConfig.Settings;
    one.DeviceConfig.Commands = t.DeviceConfig.Commands;
    for (const auto& d : t.Devices) {
      if (d.Id != id) continue;
      models::Device dev;
      dev.Id = d.Id;
      dev.Table = d.Table;
      dev.DeviceConfig.Settings = d.DeviceConfig.Settings;
      dev.DeviceConfig.Commands = d.DeviceConfig.Commands;
      one.Devices.push_back(std::move(dev));
    }
    narrowed.Tables.push_back(std::move(one));
  }
  // A device the configuration lacks stays empty but for its name, so that
  // what fails later names the device asked for.
  models::Device unknown;
  unknown.Id = id;
  unknown.Table = table;
  if (narrowed.Tables.empty() && !stored->Tables.empty()) return unknown;
  auto devices = Models2Devices(ctx, std::move(narrowed));
  if (!devices.ok()) return devices.error();
  for (const auto& d : *devices) {
    if (d.Table == table && d.Id == id) return d;
  }
  return unknown;
}

core::Result<core::Value> S7Driver::Run(const core::Context& ctx, runtime::App& app, const entity::Command& req) {
  auto log = logger::WithContext(ctx);
  log.Infof("执行指令: ,设备={}", req.Id);
  auto cmd = models::DecodeCommand(textOf(req.Command));
  if (!cmd.ok()) return cmd.error();
  auto device = resolveDevice(ctx, req.Table, req.Id);
  if (!device.ok()) return device.error();
  FillParams(&cmd.value());
  log.Infof("执行指令: 设备指令赋值成功:command={}", FormatCommand(*cmd));
  for (auto& op : cmd->Ops) applyAddressing(op.Area, &op.DBNumber, &op.WordLen);
  device->DeviceConfig.Commands = {*cmd};
  if (auto err = Write(ctx, std::move(device).value())) return err;
  return core::Value();
}

core::Result<core::Value> S7Driver::BatchRun(const core::Context& ctx, runtime::App& app,
                                             const entity::BatchCommand& batch) {
  // Every device is tried; the reply fails when any of them failed, so the
  // platform never takes a partial batch for a success.
  std::vector<std::string> failed;
  for (const auto& id : batch.Ids) {
    entity::Command one{batch.Table, id, batch.SerialNo, batch.Command};
    auto res = Run(ctx, app, one);
    if (!res.ok()) {
      codec::LogDetailError(ctx, res.error(), fmt::format("发送指令错误,表={},设备={}", batch.Table, id));
      failed.push_back(id);
    }
  }
  if (!failed.empty()) {
    return core::Errorf("写入数据: 表={},设备[{}]执行失败", batch.Table, fmt::join(failed, " "));
  }
  return core::Value();
}

core::Result<core::Value> S7Driver::WriteTag(const core::Context& ctx, runtime::App& app, const entity::Command& req) {
  auto body = models::DecodeWriteTagCmd(textOf(req.Command));
  if (!body.ok()) {
    codec::LogDetailError(ctx, body.error(), "写入数据点: 解析传入的命令错误");
    return core::New("写入数据点: 解析传入的命令错误");
  }
  auto device = resolveDevice(ctx, req.Table, req.Id);
  if (!device.ok()) return device.error();
  models::Command cmd;
  cmd.Ops.push_back(WriteTagOp(body.value()));
  logger::WithContext(ctx).Infof("写入数据点: 设备={}指令赋值成功:command={}", req.Id, FormatCommand(cmd));
  device->DeviceConfig.Commands = {std::move(cmd)};
  if (auto err = Write(ctx, std::move(device).value())) return err;
  return core::Value();
}

core::Result<S7Driver::WriteItems> S7Driver::itemsOf(const core::Context& ctx, models::Device& device) {
  auto log = logger::WithContext(ctx);
  runtime::App* dg = app();
  const std::string& table = device.Table;
  const std::string& id = device.Id;
  WriteItems out;
  for (auto& cmd : device.DeviceConfig.Commands) {
    for (auto& op : cmd.Ops) {
      const codec::DataType type = codec::ParseDataType(op.DataType);
      if (auto bad = CheckAddress(op.Area, op.Start, op.Amount)) {
        const std::string shown = FormatOp(op);
        const std::string text = fmt::format("写入数据: 设备={},Op({})地址错误", id, shown);
        codec::LogDetailError(ctx, bad, text);
        if (dg) dg->LogError(table, id, core::Value(fmt::format("{}:{}", text, bad)));
        return core::Errorf("{}:{}", text, bad);
      }
      if (op.Amount == 0) {
        op.Amount = defaultAmount(type);
        if (op.Amount == 0) {
          // Without its byte count the op cannot be written as asked: the
          // whole request is refused, as for any other such op.
          log.Errorf("写入数据: 设备={},{}", id, kAmountRequired);
          if (dg) dg->LogError(table, id, core::Value(kAmountRequired));
          return core::Errorf("写入数据: 设备={},Op({})类型错误:{}", id, FormatOp(op), kAmountRequired);
        }
      }
      auto item = WriteItemOf(type, op);
      if (!item.ok()) {
        const std::string shown = FormatOp(op);
        codec::LogDetailError(ctx, item.error(), fmt::format("写入数据: 设备={},Op({})value转byte错误", id, shown));
        if (dg) {
          dg->LogError(
              table, id,
              core::Value(fmt::format("写入数据: 设备={},Op({})value转byte错误:{}", id, shown, item.error())));
        }
        return core::Wrapf(item.error(), "写入数据: 设备={},Op({})类型错误:{}", id, shown, item.error());
      }
      out.ops.push_back(&op);
      out.items.push_back(std::move(item).value());
    }
  }
  return out;
}

core::Error S7Driver::reportItems(const core::Context& ctx, const models::Device& device, const WriteItems& written,
                                  size_t answered) {
  auto log = logger::WithContext(ctx);
  runtime::App* dg = app();
  const std::string& table = device.Table;
  const std::string& id = device.Id;
  // An op failed when the PLC refused its item (or the request marked it).
  core::Error firstFailure;
  for (size_t i = 0; i < answered && i < written.items.size(); ++i) {
    const models::Op& op = *written.ops[i];
    const std::string& itemErr = written.items[i].Error;
    if (!itemErr.empty()) {
      const std::string text = fmt::format("写入数据: 设备={},Op({})value转byte错误", id, FormatOp(op));
      codec::LogDetailError(ctx, core::New(itemErr), text);
      if (dg) dg->LogError(table, id, core::Value(text));
      if (!firstFailure) firstFailure = core::Errorf("写入数据: 设备={},Op({})写入失败:{}", id, FormatOp(op), itemErr);
      continue;
    }
    const std::string text = fmt::format("写入成功:设备={},值{}", id, op.Value);
    log.Infof("{}", text);
    if (dg) dg->LogInfo(table, id, core::Value(text));
  }
  return firstFailure;
}

core::Error S7Driver::Write(const core::Context& ctx, models::Device device) {
  auto log = logger::WithContext(ctx);
  // Every op is checked and converted first: one that cannot be written as
  // asked refuses the request before a connection is even needed.
  auto written = itemsOf(ctx, device);
  if (!written.ok()) return written.error();

  const std::string key = connectionKey(device);
  auto conn = connectionFor(ctx, device, key);
  if (!conn) {
    log.Infof("写入数据: 从map中获取链接失败={}", core::Value());
    // Nothing was written: the caller must not take this for success.
    return core::Errorf("写入数据: 设备={},无可用的plc连接,未写入", device.Id);
  }

  // Ops that do not fit one request go in several, in op order.
  const s7::WriteJobs jobs = s7::PlanWriteJobs(written->items, conn->PDULength());
  if (jobs.tooLarge) {
    return core::Errorf("写入数据: 设备={},Op({})超出PLC的PDU长度{},未写入", device.Id,
                        FormatOp(*written->ops[*jobs.tooLarge]), conn->PDULength());
  }
  std::string shownItems = "[";
  for (size_t i = 0; i < written->items.size(); ++i) shownItems += (i ? " " : "") + FormatItem(written->items[i]);
  log.Infof("写入数据: 最终设备={},写入执行items={}", device.Id, shownItems + "]");

  size_t answered = 0;
  if (auto err = conn->write(written->items, jobs.counts, &answered)) {
    if (!refusedBeforeSending(err) && connections_.DeleteIf(key, conn)) conn->closeAfterConversation();
    // The ops of the jobs answered before the failure stand: say which.
    (void)reportItems(ctx, device, *written, answered);
    std::vector<size_t> done;
    for (size_t i = 0; i < answered; ++i) {
      if (written->items[i].Error.empty()) done.push_back(i + 1);
    }
    if (answered == 0) return err;
    return core::Wrapf(err, "写入数据: 设备={},{}个Op中已写入第[{}]个,其余写入失败:{}", device.Id,
                       written->items.size(), fmt::join(done, " "), err);
  }
  return reportItems(ctx, device, *written, written->items.size());
}

}  // namespace plc_driver
