// One poll of one device: tags to data items (bits of one byte share one
// item), one read under the connection's lock, values to a Point.
#include <algorithm>
#include <cmath>
#include <tuple>

#include "sdk/core/format.h"
#include "sdk/entity/entity.h"
#include "sdk/logger/logger.h"
#include "services/batch_plan.h"
#include "services/records_format.h"
#include "services/s7_driver.h"
#include "utils/buf2value.h"
#include "utils/log.h"
#include "utils/value2byte.h"

namespace services {
namespace {

int64_t elementsOf(int64_t bytes, int64_t wordLen) {
  const int64_t size = wordLen == s7::S7WLBit ? 1 : std::max(s7::dataSizeByte(static_cast<int>(wordLen)), 1);
  return bytes > 0 ? (bytes + size - 1) / size : bytes;
}

std::unique_ptr<s7::S7DataItem> itemOf(const models::Tag& t) {
  auto item = std::make_unique<s7::S7DataItem>();
  item->Area = static_cast<int>(t.Area);
  item->WordLen = static_cast<int>(t.WordLen);
  item->DBNumber = static_cast<int>(t.DBNumber);
  // Counters and timers are addressed by number, everything else by bit.
  item->Start = static_cast<int>(t.Area == 30 || t.Area == 31 ? t.Start : t.Start * 8);
  // The tag's amount counts bytes, a request's amount elements of its word
  // length: the analog areas go by words, so their bytes are counted in
  // words (an odd byte rounds up to the word that holds it).
  item->Amount = static_cast<int>(t.Area == 30 || t.Area == 31 ? t.Amount : elementsOf(t.Amount, t.WordLen));
  item->Data.assign(t.Amount > 0 ? static_cast<size_t>(t.Amount) : 0, 0);
  return item;
}

bool notFinite(const core::Value& v) {
  if (auto* f = v.get_if<float>()) return !std::isfinite(*f);
  if (auto* d = v.get_if<double>()) return !std::isfinite(*d);
  return false;
}

}  // namespace

void S7Driver::poll(const models::Device& device, const std::string& key, const std::shared_ptr<s7::AbortSignal>& gen,
                    driver::DeviceMetrics& metrics) {
  const auto began = std::chrono::steady_clock::now();
  driver::App* dg = app();
  const std::string& table = device.Table;
  const std::string& id = device.Id;
  core::Context ctx = logger::NewTableContext(logger::NewModuleContext(core::Context(), "设备读数日志"), table);
  auto log = logger::WithContext(ctx);

  auto handler = S7HandlerMap.Load(key);
  if (!handler) {
    log.Debugf("数据采集: 设备={}缓存handlers无相应的handler:{}, 准备重新连接...", id, key);
    InitOneHandlerClient(ctx, device, gen);
    metrics.NoConnection(S7HandlerMap.Load(key) != nullptr);
    return;
  }

  auto taps = TapMap();
  auto tagsIt = taps->find(id);
  if (tagsIt == taps->end()) return;  // a restart is replacing the tables
  const auto& tags = tagsIt->second;

  std::vector<std::unique_ptr<s7::S7DataItem>> owned;
  std::vector<s7::S7DataItem*> items;
  // In tag id order, as the tag table iterates.
  std::vector<std::pair<const models::Tag*, s7::S7DataItem*>> byTag;
  byTag.reserve(tags.size());
  // Tags of one address share one item: bit tags of one byte, and other
  // tags of the same area, DB, start and amount (the same bytes; decoding is
  // per tag). Bit and other tags are kept apart so a bit byte's item and
  // plan stay as they were.
  using Address = std::tuple<int64_t, int64_t, int64_t, int64_t>;
  std::map<Address, s7::S7DataItem*> bitBytes;
  std::map<Address, s7::S7DataItem*> sameBytes;
  for (const auto& [tagId, tag] : tags) {
    auto& shared = tag.DataType == "BOOL" ? bitBytes : sameBytes;
    auto [it, fresh] = shared.try_emplace({tag.Area, tag.DBNumber, tag.Start, tag.Amount}, nullptr);
    if (!fresh) {
      byTag.emplace_back(&tag, it->second);
      continue;
    }
    owned.push_back(itemOf(tag));
    it->second = owned.back().get();
    items.push_back(owned.back().get());
    byTag.emplace_back(&tag, owned.back().get());
  }

  log.Debugf("数据采集: 设备={},数据点读取开始,数据点数量:{},读取item数量:{}", id, tags.size(), items.size());
  // Asked once per poll: the limit is a configuration lookup.
  const int64_t group = group_();
  const int pdu = handler->PDULength();
  const int limit = BatchLimit(group, pdu);
  if (limit < group + 1 && !groupClampWarned_.exchange(true)) {
    log.Warnf("数据采集: s7.group={}超出每次请求所能容纳的数据项数(PDU长度{}),每次请求最多读取{}个数据项", group, pdu,
              limit);
  }
  ReadStats stats;
  auto err = handler->read(ctx, items, id, limit, &stats);
  log.Debugf("数据采集: 设备={},数据点读取结束", id);
  if (err) {
    metrics.ReadFailed(std::chrono::steady_clock::now() - began);
    if (gen->Aborted()) {
      // A restart cut the read short; the PLC did nothing wrong.
      log.Debugf("数据采集: 设备={},key={},新配置已到达,读取中止", id, key);
    } else {
      utils::LogDetailError(ctx, err, fmt::format("数据采集: 设备={},key={},设备数据点读失败,删除对应handler.", id, key));
    }
    // Only this connection: a newer one stored meanwhile stays. Closed under
    // its lock so a write still in progress ends first, and the PLC gets its
    // connection slot back at once instead of after the idle time.
    if (S7HandlerMap.DeleteIf(key, handler) && handler->Handler) {
      std::lock_guard lock(handler->mu);
      handler->Handler->Close();
    }
    return;
  }

  metrics.ReadSucceeded(std::chrono::steady_clock::now() - began, stats.requests);
  entity::Point point;
  point.Fields.reserve(byTag.size());
  for (const auto& [tagPtr, item] : byTag) {
    const models::Tag& tag = *tagPtr;
    const std::string& tagId = tag.ID;
    if (!item->Error.empty()) {
      log.Errorf("数据采集: 设备={},Tag({})读取错误:{}", id, tagId, item->Error);
      if (dg) dg->LogError(table, id, core::Value(fmt::format("设备={},Tag({})读取错误:{}", id, tagId, item->Error)));
      continue;
    }
    auto value = utils::Buf2TypeValue(tag.DataType, static_cast<int>(tag.BitIndex),
                                      std::span<const uint8_t>(item->Data));
    if (!value.ok()) {
      utils::LogDetailError(ctx, value.error(), fmt::format("数据采集: 设备={},Tag({})buf转value错误", id, FormatTag(tag)));
      if (dg) {
        dg->LogError(table, id,
                     core::Value(fmt::format("设备={},Tag({})buf转value错误:{}", id, FormatTag(tag), value.error())));
      }
      continue;
    }
    if (notFinite(*value)) {
      log.Errorf("数据采集: 设备={},Tag({})value is NaN or Inf:{}, item:{}", id, FormatTag(tag), *value,
                 utils::FormatItem(*item));
      continue;
    }
    point.Fields.push_back(entity::Field{static_cast<const entity::Tag&>(tag), *value});
  }
  metrics.Tags(point.Fields.size(), byTag.size() - point.Fields.size());
  point.Table = table;
  point.ID = id;
  if (!dg) return;
  if (auto werr = dg->WritePoints(ctx, point)) {
    utils::LogDetailError(ctx, werr, fmt::format("数据采集: 设备={}数据发送消息队列失败", id));
    dg->LogError(table, id, core::Value(fmt::format("数据采集: 设备[{}]数据发送消息队列失败:{}", id, werr)));
  }
  dg->LogInfo(table, id, core::Value(fmt::format("数据采集: 读取成功:{}", FormatPoint(point))));
}

}  // namespace services
