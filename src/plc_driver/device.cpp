#include "plc_driver/device.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "codec/log.h"
#include "plc_driver/address_check.h"
#include "plc_driver/areas.h"
#include "sdk/logger/logger.h"

namespace plc_driver {
namespace {

// False, 0, empty text and empty containers count as unset just like null, so a lower level cannot
// use them to override an inherited value.
bool emptyJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return true;
    case nlohmann::json::value_t::string: return j.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::boolean: return !j.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return j.get<double>() == 0;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: return j.empty();
    default: return false;
  }
}

// Fills gaps in dst and keeps what it already has. For example {"a":0,"b":{"c":1}} merged with
// {"a":5,"b":{"c":2,"d":3}} gives {"a":5,"b":{"c":1,"d":3}}.
void mergeJson(nlohmann::json* dst, const nlohmann::json& src) {
  if (dst->is_object() && src.is_object()) {
    for (const auto& [k, v] : src.items()) {
      auto it = dst->find(k);
      if (it == dst->end()) {
        (*dst)[k] = v;
      } else if (it->is_object() && v.is_object()) {
        mergeJson(&*it, v);
      } else if (emptyJson(*it)) {
        *it = v;
      }
    }
    return;
  }
  // Reached unless both sides are objects: src then replaces dst whole or not at all.
  if (emptyJson(*dst)) *dst = src;
}

template <typename T>
void fill(T* dst, const T& src) {
  if (*dst == T{}) *dst = src;
}

// Base-16 text into a signed 32-bit number: optional sign, no prefix.
core::Result<int64_t> parseTsap(const std::string& text) {
  // "0200" gives 512 and "-10" gives -16; empty text or a lone sign is a syntax error.
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  // The target is unsigned, so from_chars accepts no sign of its own and "+-1" is refused. On
  // overflow it still consumes all the digits, which lets trailing junk be told apart from a
  // number that is too large.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (s.empty() || ec == std::errc::invalid_argument || p != s.data() + s.size()) {
    return core::Errorf("strconv.ParseInt: parsing \"{}\": invalid syntax", text);
  }
  // The negative side reaches one further: "-80000000" is accepted, "80000000" is out of range.
  const uint64_t limit = negative ? uint64_t(1) << 31 : (uint64_t(1) << 31) - 1;
  if (ec == std::errc::result_out_of_range || v > limit) {
    return core::Errorf("strconv.ParseInt: parsing \"{}\": value out of range", text);
  }
  return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

// Only logs; the value itself is copied by the fill that follows each call. It must run before
// that fill, while the field still shows whether it was empty.
void inherit(const core::Context& ctx, const std::string& id, bool empty, const char* what) {
  if (empty) logger::WithContext(ctx).Infof("合并配置: 设备={}配置从设备表继承{}", id, what);
}

// A huge configured interval saturates instead of overflowing the cast.
int64_t wholeSeconds(double v) { return v < 9.2e18 ? static_cast<int64_t>(v) : std::numeric_limits<int64_t>::max(); }

}  // namespace

// Returns null when the amount is acceptable, which includes 0 and any amount in other areas. The
// text is a literal, so the caller need not free it.
const char* counterTimerAmountError(int64_t area, int64_t n) {
  if (area == s7::S7AreaCT && n != 0 && n != 1 && n != 2) return "计数器数据点字长度只能为1或2";
  if (area == s7::S7AreaTM200 && n != 0 && n != 1 && n != 2 && n != 4) return "定时器数据点字长度只能为1,2或4";
  return nullptr;
}

// Overwrites both outputs whatever was configured, so block and word length depend on the area
// alone.
void applyAddressing(int64_t area, int64_t* dbNumber, int64_t* wordLen) {
  // The analog areas go by words; V memory is data block 1.
  if (area == s7::S7AreaAI200 || area == s7::S7AreaAQ200) {
    *dbNumber = 0;
    *wordLen = s7::S7WLWord;
  } else if (area == s7::S7AreaDB) {
    *dbNumber = 1;
    *wordLen = s7::S7WLByte;
  } else {
    *dbNumber = 0;
    *wordLen = s7::S7WLByte;
  }
}

int64_t defaultAmount(codec::DataType type) { return codec::Info(type).defaultAmount; }
int64_t defaultAmount(const std::string& dataType) { return defaultAmount(codec::ParseDataType(dataType)); }

void mergeSettings(models::Settings* dst, const models::Settings& src) {
  fill(&dst->Model, src.Model);
  fill(&dst->Ip, src.Ip);
  fill(&dst->Port, src.Port);
  fill(&dst->LocalTsap, src.LocalTsap);
  fill(&dst->RemoteTsap, src.RemoteTsap);
  fill(&dst->LocalTsapInt, src.LocalTsapInt);
  fill(&dst->RemoteTsapInt, src.RemoteTsapInt);
  fill(&dst->Timeout, src.Timeout);
  fill(&dst->IdleTimeout, src.IdleTimeout);
  fill(&dst->Interval, src.Interval);
  mergeJson(&dst->Value, src.Value);
}

// Own tags come first, then those only the parent has: own B, A with parent A, C gives B, A, C.
// For an ID on both sides just Fixed, Mod, TagValue and Range are filled from the parent; address
// and type stay the own tag's, even when zero.
std::vector<models::Tag> tagsMerge(const std::vector<models::Tag>& parent, const std::vector<models::Tag>& own) {
  std::unordered_map<std::string, models::Tag> index;
  std::vector<std::string> order;  // first-seen order keeps the output stable
  auto put = [&](const models::Tag& t) {
    // A repeated own ID replaces the earlier tag but keeps its place; a repeated parent ID only
    // fills gaps, as the first one is already indexed.
    auto [it, inserted] = index.insert_or_assign(t.ID, t);
    if (inserted) order.push_back(t.ID);
  };
  for (const auto& t : own) put(t);
  for (const auto& p : parent) {
    auto it = index.find(p.ID);
    if (it == index.end()) {
      put(p);
      continue;
    }
    models::Tag& t = it->second;
    if (!t.Fixed) t.Fixed = p.Fixed;
    if (!t.Mod) t.Mod = p.Mod;
    if (!t.TagValue) t.TagValue = p.TagValue;
    if (!t.Range) t.Range = p.Range;
  }
  std::vector<models::Tag> out;
  out.reserve(order.size());
  // Each ID is in order once, so no entry is moved from twice.
  for (const auto& id : order) out.push_back(std::move(index.at(id)));
  return out;
}

core::Result<std::vector<models::Device>> Models2Devices(const core::Context& ctx, models::SiemensConfigs cfg,
                                                         std::vector<RefusedTag>* refused) {
  if (cfg.Tables.empty()) return core::New("驱动配置中的设备表数量为0");
  std::vector<models::Device> result;
  for (const auto& table : cfg.Tables) {
    if (table.Devices.empty()) continue;
    // Settings of one type merge without conflicts, so the table is never
    // skipped for a merge failure here.
    models::Settings tableSettings = table.DeviceConfig.Settings;
    mergeSettings(&tableSettings, cfg.Device.Settings);
    auto tableTags = tagsMerge(cfg.Device.Tags, table.DeviceConfig.Tags);

    for (models::Device dev : table.Devices) {
      auto& s = dev.DeviceConfig.Settings;
      inherit(ctx, dev.Id, s.Ip.empty(), "ip");
      fill(&s.Ip, tableSettings.Ip);
      inherit(ctx, dev.Id, s.LocalTsap.empty(), "LocalTsap");
      fill(&s.LocalTsap, tableSettings.LocalTsap);
      inherit(ctx, dev.Id, s.RemoteTsap.empty(), "RemoteTsap");
      fill(&s.RemoteTsap, tableSettings.RemoteTsap);
      inherit(ctx, dev.Id, s.Interval == 0, "读取间隔");
      fill(&s.Interval, tableSettings.Interval);
      inherit(ctx, dev.Id, s.IdleTimeout == 0, "空闲时间");
      fill(&s.IdleTimeout, tableSettings.IdleTimeout);
      inherit(ctx, dev.Id, s.Timeout == 0, "超时时间");
      fill(&s.Timeout, tableSettings.Timeout);

      s.Model = table.Id;
      dev.DeviceConfig.Tags = tagsMerge(tableTags, dev.DeviceConfig.Tags);
      if (dev.DeviceConfig.Commands.empty()) dev.DeviceConfig.Commands = table.DeviceConfig.Commands;

      if (s.Interval == 0) s.Interval = 5;
      if (s.IdleTimeout == 0) s.IdleTimeout = s.Interval < 1 ? 60 : wholeSeconds(s.Interval * 20);
      if (s.Timeout == 0) s.Timeout = s.Interval < 1 ? 5 : wholeSeconds(s.Interval * 5);

      auto local = parseTsap(s.LocalTsap);
      if (!local.ok()) {
        logger::WithContext(logger::NewDetailContext(ctx, local.error().Message()))
            .Errorf("合并配置: 设备:{}本地传输服务访问点:{},转十进制错误错误", dev.Id, s.LocalTsap);
        if (refused) refused->push_back(RefusedTag{table.Id, dev.Id, "", local.error().Message()});
        continue;
      }
      s.LocalTsapInt = *local;
      auto remote = parseTsap(s.RemoteTsap);
      if (!remote.ok()) {
        logger::WithContext(logger::NewDetailContext(ctx, remote.error().Message()))
            .Errorf("合并配置: 设备:{}远程传输服务访问点错误", dev.Id);
        if (refused) refused->push_back(RefusedTag{table.Id, dev.Id, "", remote.error().Message()});
        continue;
      }
      s.RemoteTsapInt = *remote;

      // A tag whose configuration no poll can serve is left out with its
      // reason: it must cost only itself, not its device's reads.
      auto refuse = [&](const models::Tag& tag, const std::string& reason, const std::string& text) {
        codec::LogDetailError(ctx, core::New(reason), text);
        if (refused) refused->push_back(RefusedTag{table.Id, dev.Id, tag.ID, reason});
      };
      std::vector<models::Tag> kept;
      kept.reserve(dev.DeviceConfig.Tags.size());
      for (auto& tag : dev.DeviceConfig.Tags) {
        if (core::Error err = CheckAddress(tag.Area, tag.Start, tag.Amount)) {
          refuse(tag, err.Message(),
                 fmt::format("合并配置: 表={},设备={},数据点={}地址错误", table.Id, dev.Id, tag.ID));
          continue;
        }
        if (!allowedArea(tag.Area)) {
          const std::string reason = fmt::format("区域{}不是可读取的区域", tag.Area);
          refuse(tag, reason, fmt::format("合并配置: 表={},设备={},数据点={}{}", table.Id, dev.Id, tag.ID, reason));
          continue;
        }
        applyAddressing(tag.Area, &tag.DBNumber, &tag.WordLen);
        if (tag.Amount == 0) {
          tag.Amount = defaultAmount(codec::ParseDataType(tag.DataType));
          if (tag.Amount == 0) {
            codec::LogDetailError(
                ctx, core::New(kAmountRequired),
                fmt::format("合并配置: 表={},设备={},STRING,WSTRING,TIME必须配置字长度", table.Id, dev.Id));
          }
        }
        // Wider tags would have nothing to read and publish zeros for ever.
        if (const char* reason = counterTimerAmountError(tag.Area, tag.Amount)) {
          refuse(tag, reason, fmt::format("合并配置: 表={},设备={},Tag({}){}", table.Id, dev.Id, tag.ID, reason));
          continue;
        }
        kept.push_back(std::move(tag));
      }
      dev.DeviceConfig.Tags = std::move(kept);
      for (auto& cmd : dev.DeviceConfig.Commands) {
        for (auto& op : cmd.Ops) applyAddressing(op.Area, &op.DBNumber, &op.WordLen);
      }
      if (s.Port == 0) s.Port = 102;
      dev.Table = table.Id;
      result.push_back(std::move(dev));
    }
  }
  return result;
}

}  // namespace plc_driver
