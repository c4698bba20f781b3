// One poll of one device: the compiled plan read under the connection's
// lock, values to a Point.
#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "codec/buf2value.h"
#include "codec/log.h"
#include "plc_driver/batch_plan.h"
#include "plc_driver/point_buffer.h"
#include "plc_driver/poll_status.h"
#include "plc_driver/records_format.h"
#include "plc_driver/s7_driver.h"
#include "sdk/core/format.h"
#include "sdk/entity/entity.h"
#include "sdk/logger/logger.h"

namespace plc_driver {
namespace {

bool notFinite(const core::Value& v) {
  if (auto* f = v.get_if<float>()) return !std::isfinite(*f);
  if (auto* d = v.get_if<double>()) return !std::isfinite(*d);
  return false;
}

}  // namespace

void S7Driver::poll(const models::Device& device, const std::string& key, const std::shared_ptr<s7::AbortSignal>& gen,
                    ReadPlan* plan, const std::vector<std::string>* leftOut, runtime::DeviceMetrics& metrics,
                    runtime::status::DeviceStatus& status) {
  const auto began = std::chrono::steady_clock::now();
  runtime::App* dg = app();
  const std::string& table = device.Table;
  const std::string& id = device.Id;
  core::Context ctx = logger::NewTableContext(logger::NewModuleContext(core::Context(), "设备读数日志"), table);
  auto log = logger::WithContext(ctx);

  auto conn = connections_.Load(key);
  if (!conn) {
    log.Debugf("数据采集: 设备={}缓存handlers无相应的handler:{}, 准备重新连接...", id, key);
    core::Error failed = Reconnect(ctx, device, gen);
    metrics.NoConnection(connections_.Load(key) != nullptr);
    if (failed) ReportFailure(status, failed);
    return;
  }

  if (!plan) return;  // the device has no tag table
  const auto& tags = plan->Tags();
  // Every tag of the device failed this period: the PLC's refusals and the
  // tags the merge left out are logged by name, nothing is published, and
  // the poll counts as failed.
  auto allFailed = [&](std::chrono::steady_clock::duration took, uint64_t requests) {
    metrics.ReadRefused(took, requests);
    std::vector<std::string> failed = leftOut ? *leftOut : std::vector<std::string>{};
    for (const auto& planned : tags) failed.push_back(planned.tag->ID);
    std::sort(failed.begin(), failed.end());
    std::string ids;
    for (const auto& tagId : failed) ids += (ids.empty() ? "" : " ") + tagId;
    const std::string text = fmt::format("数据采集: 设备={},全部数据点读取失败,本周期不发送数据:[{}]", id, ids);
    log.Errorf("{}", text);
    if (dg) dg->LogError(table, id, core::Value(text));
    status.Failed(text, "");
  };
  if (tags.empty() && leftOut && !leftOut->empty()) {
    // The merge left every tag out: no poll can read any of them.
    allFailed(std::chrono::steady_clock::now() - began, 0);
    return;
  }
  if (tags.empty()) {
    // A device of commands only: the poll keeps its connection up, there is
    // nothing to read or publish.
    const auto now = std::chrono::steady_clock::now();
    metrics.ReadSucceeded(now - began, 0);
    status.PollSucceeded(now - began, now);
    return;
  }

  log.Debugf("数据采集: 设备={},数据点读取开始,数据点数量:{},读取item数量:{}", id, tags.size(), plan->ItemCount());
  // Asked once per poll: the limit is a configuration lookup.
  const int64_t group = group_();
  const int pdu = conn->PDULength();
  const int limit = BatchLimit(group, pdu);
  if (limit <= group && !groupClampWarned_.exchange(true)) {
    log.Warnf("数据采集: s7.group={}超出每次请求所能容纳的数据项数(PDU长度{}),每次请求最多读取{}个数据项", group, pdu,
              limit);
  }
  ReadStats stats;
  auto read = conn->read(ctx, *plan, limit, id, &stats);
  log.Debugf("数据采集: 设备={},数据点读取结束", id);
  const auto readTook = std::chrono::steady_clock::now() - began;
  if (!read.ok()) {
    const core::Error& err = read.error();
    metrics.ReadFailed(readTook);
    if (gen->Aborted()) {
      // A restart cut the read short; the PLC did nothing wrong.
      log.Debugf("数据采集: 设备={},key={},新配置已到达,读取中止", id, key);
    } else {
      codec::LogDetailError(ctx, err,
                            fmt::format("数据采集: 设备={},key={},设备数据点读失败,删除对应handler.", id, key));
      ReportFailure(status, err);
    }
    // Only this connection: a newer one stored meanwhile stays. Closed under
    // its lock so a write still in progress ends first, and the PLC gets its
    // connection slot back at once instead of after the idle time.
    if (connections_.DeleteIf(key, conn)) conn->closeAfterConversation();
    return;
  }
  const ReadPlan::Layout& layout = **read;

  PointBuffer& buffer = PointBuffer::ForPoll(tags.size());
  // The tag values for a status page, only while one watches the device.
  std::optional<runtime::status::DeviceStatus::Recorder> shown;
  if (status.Watched(began)) shown.emplace(status);
  size_t rangeTag = 0;  // index among the tags read from block ranges
  for (const auto& planned : tags) {
    const models::Tag& tag = *planned.tag;
    const std::string& tagId = tag.ID;
    const size_t index = static_cast<size_t>(&planned - tags.data());
    const size_t at = planned.item >= 0 ? 0 : rangeTag++;
    const std::string& failure = plan->Failure(layout, at, planned);
    if (!failure.empty()) {
      if (shown) shown->Failure(index, failure);
      log.Errorf("数据采集: 设备={},Tag({})读取错误:{}", id, tagId, failure);
      if (dg) dg->LogError(table, id, core::Value(fmt::format("设备={},Tag({})读取错误:{}", id, tagId, failure)));
      continue;
    }
    auto value = codec::Buf2TypeValue(planned.type, static_cast<int>(tag.BitIndex), plan->Bytes(planned));
    if (!value.ok()) {
      if (shown) shown->Failure(index, value.error().Message());
      codec::LogDetailError(ctx, value.error(),
                            fmt::format("数据采集: 设备={},Tag({})buf转value错误", id, FormatTag(tag)));
      if (dg) {
        dg->LogError(table, id,
                     core::Value(fmt::format("设备={},Tag({})buf转value错误:{}", id, FormatTag(tag), value.error())));
      }
      continue;
    }
    if (shown) shown->Value(index, *value);
    if (notFinite(*value)) {
      log.Errorf("数据采集: 设备={},Tag({})value is NaN or Inf:{}, item:{}", id, FormatTag(tag), *value,
                 FormatItem(plan->ItemOf(layout, at, planned)));
      continue;
    }
    buffer.Add(static_cast<const entity::Tag&>(tag), *value);
  }
  shown.reset();  // before publication, which hands the device the published values
  entity::Point& point = buffer.Finish();
  metrics.Tags(point.Fields.size(), tags.size() - point.Fields.size());
  if (point.Fields.empty()) {
    // Each tag's failure is logged above; a point without values is not a
    // reading, and sending it would only be refused by the bus.
    allFailed(readTook, stats.requests);
    return;
  }
  metrics.ReadSucceeded(readTook, stats.requests);
  status.PollSucceeded(readTook, began + readTook);
  point.Table = table;
  point.ID = id;
  if (!dg) return;
  if (auto werr = dg->WritePoints(ctx, point)) {
    codec::LogDetailError(ctx, werr, fmt::format("数据采集: 设备={}数据发送消息队列失败", id));
    dg->LogError(table, id, core::Value(fmt::format("数据采集: 设备[{}]数据发送消息队列失败:{}", id, werr)));
  }
  dg->LogInfoPoint(table, id, "数据采集: 读取成功:", point);
}

}  // namespace plc_driver
