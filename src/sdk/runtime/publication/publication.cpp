/*
 * Turns one device's readings into a JSON message and hands it to the bus. WritePoints settles the
 * table id and the log context; writePoints then runs the fields through Publication into a leased
 * scratch list, sorts them, checks the time and writes the JSON. PublishPayload picks the
 * forwarder or the bus itself. Previous values and range bounds stay in the application's caches
 * between messages, so a range check can depend on what an earlier message saved.
 */
#include "sdk/runtime/publication/publication.h"

#include <chrono>
#include <cmath>

#include "sdk/convert/convert_tag.h"
#include "sdk/convert/plain_value.h"
#include "sdk/convert/range_bounds.h"
#include "sdk/core/format.h"
#include "sdk/runtime/app.h"
#include "sdk/runtime/link/client.h"
#include "sdk/runtime/publication/forwarding.h"
#include "sdk/runtime/publication/scratch.h"
#include "sdk/runtime/status/board.h"
#include "sdk/logger/logger.h"
#include "sdk/numberx/convert.h"

namespace runtime {
namespace {

using convert::Decimal;
using core::Kind;

// Expects a float: any kind but Float32 is read as a double.
double floatOf(const core::Value& v) { return v.kind() == Kind::Float32 ? double(v.get<float>()) : v.get<double>(); }

int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool isBlank(const std::string& s);

// Per-message state shared by the field steps.
struct Publication {
  // The references are borrowed from writePoints, so the object must not outlive that call.
  Application& a;
  const core::Context& ctx;
  const logger::Logger& log;
  const std::string& table;
  const std::string& device;
  FieldList& fields;
  std::string key;  // "table__device__tag" of the field at hand, reused

  void failed(const std::string& tag, const core::Error& err, const char* what) const {
    logger::WithContext(logger::NewDetailContext(ctx, err.Message()))
        .Errorf("存数据点: 设备表={},设备={},数据点={}. {}", table, device, tag, what);
  }

  void invalidValue(const std::string& tag, double v) const {
    log.Errorf("存数据点: 设备表={},设备={},数据点={},值={}. 设备数据点值不合法", table, device, tag, core::FormatF(v));
  }

  // A checked value normalised to a 64-bit float and stored under the tag's
  // id followed by `suffix`.
  bool store(const std::string& tag, std::string_view suffix, double v, const char* failure) {
    // A scaled value can overflow to infinity, which no JSON number holds:
    // skipping it keeps the rest of the message publishable.
    if (!std::isfinite(v)) {
      invalidValue(tag, v);
      return false;
    }
    auto n = numberx::GetValueByType({}, core::Value(v));
    if (!n) {
      failed(tag, n.error(), failure);
      return false;
    }
    if (suffix.empty()) {
      // The list keeps only a view of the id, so the point must live until the JSON is written. A
      // suffixed key is copied into strings the list owns.
      fields.Add(tag, std::move(n).value());
    } else {
      fields.Add(tag, suffix, std::move(n).value());
    }
    return true;
  }

  // The range's bounds as decimals, converted once per tag and configuration.
  std::shared_ptr<const convert::RangeBounds> boundsFor(const entity::Range& r) {
    auto cached = a.rangeBounds.Load(key);
    // Bounds built from another range are not reused; the fresh ones replace them under the same
    // key.
    if (cached && *cached && (*cached)->BuiltFrom(r)) return *cached;
    auto fresh = std::make_shared<const convert::RangeBounds>(r);
    a.rangeBounds.Store(key, fresh);
    return fresh;
  }

  void numeric(const entity::Field& f, const Decimal& raw) {
    const std::string& id = f.Tag.ID;
    Decimal val = convert::Value(f.Tag, raw);
    // Only range rules read or save the previous value (isSave needs them).
    std::optional<Decimal> pre;
    std::shared_ptr<const convert::RangeBounds> bounds;
    if (f.Tag.Range) {
      // Built first because boundsFor and the save below both use it: table t1, device d1 and tag
      // temp give t1__d1__temp.
      key.assign(table).append("__").append(device).append("__").append(id);
      if (auto prev = a.cacheValue.Load(key)) pre = Decimal::FromFloat64(*prev);
      bounds = boundsFor(*f.Tag.Range);
    }
    convert::RangeResult res = convert::Range(f.Tag.Range, bounds.get(), pre, val);
    // The order matters: a value that store skips as infinite or cannot convert never becomes the
    // previous value of the next check.
    if (res.newValue && store(id, "", *res.newValue, "设备数据点转类型失败") && res.isSave) {
      a.cacheValue.Store(key, *res.newValue);
    }
    // Independent of the value above: when that is missing, temp__invalid and temp__invalid__type
    // can be the only entries of tag temp.
    if (res.rawValue) store(id, "__invalid", *res.rawValue, "设备原始数据点转类型失败");
    if (!res.invalidType.empty()) fields.Add(id, "__invalid__type", core::Value(res.invalidType));
  }

  // Each early return for a bad reading drops this field alone; writePoints fails over them only
  // when the list ends up empty.
  void field(const entity::Field& f) {
    const core::Value& v = f.Value;
    const std::string& id = f.Tag.ID;
    if (v.is_null()) {
      log.Warnf("存数据点: 设备表={},设备={}. 设备数据点值为空", table, device);
      return;
    }
    if (isBlank(id)) {
      log.Errorf("存数据点: 设备表={},设备={}. 设备数据点标识为空", table, device);
      return;
    }
    if (v.kind() == Kind::Bytes) {
      // Bytes skip scaling and range rules and go out as text behind the prefix hex__.
      fields.Add(id, core::Value("hex__" + core::Hex(v.get<core::Bytes>())));
      return;
    }
    if (v.is_integer() || v.is_float()) {
      if (convert::IsPlain(f.Tag)) {
        // Nothing to scale or check: the reading's own float, exactly as the
        // decimal path would give it, and no previous value to keep.
        auto plain = convert::PlainFloat64(v);
        if (!plain) {  // NaN or infinite
          invalidValue(id, floatOf(v));
          return;
        }
        store(id, "", *plain, "设备数据点转类型失败");
        return;
      }
      auto raw = convert::DecimalOf(v);
      if (!raw) {  // NaN or infinite
        invalidValue(id, floatOf(v));
        return;
      }
      numeric(f, *raw);
      return;
    }
    // What is left is neither null, bytes nor a number, so no scaling or range rule applies.
    auto n = numberx::GetValueByType({}, v);
    if (!n) {
      failed(id, n.error(), "设备数据点转类型失败");
      return;
    }
    fields.Add(id, std::move(n).value());
  }
};

// ASCII blanks are missing here because spaceAt handles them before it asks.
bool isUnicodeSpace(uint32_t c) {
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the white-space character at s[i], 0 when there is none.
size_t spaceAt(const std::string& s, size_t i) {
  // Unsigned, since a plain char can be negative from 0x80 up and would break the comparisons
  // below.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // After the lead byte C2 the code point equals the second byte, so C2 A0 is U+00A0 without
  // decoding.
  if (c == 0xC2 && i + 1 < s.size()) return isUnicodeSpace(b(i + 1)) ? 2 : 0;
  if ((c == 0xE1 || c == 0xE2 || c == 0xE3) && i + 2 < s.size()) {
    // The listed spaces from U+1680 up all take three bytes and start with E1, E2 or E3; E3 80 80
    // gives U+3000.
    uint32_t cp = (uint32_t(c & 0x0F) << 12) | (uint32_t(b(i + 1) & 0x3F) << 6) | uint32_t(b(i + 2) & 0x3F);
    // The masks above drop the top bits, so without this test the malformed E3 00 00 would also
    // pass for U+3000.
    bool cont = (b(i + 1) & 0xC0) == 0x80 && (b(i + 2) & 0xC0) == 0x80;
    return cont && isUnicodeSpace(cp) ? 3 : 0;
  }
  return 0;
}

// TrimSpace(s).empty() without building the trimmed copy.
bool isBlank(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = spaceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  // Also reached for an empty string, which counts as blank.
  return true;
}

}  // namespace

std::string TrimSpace(const std::string& s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = spaceAt(s, start);
    if (n == 0) break;
    start += n;
  }
  size_t end = s.size();
  // Walk back to the start of each trailing character before testing it.
  while (end > start) {
    // For a text ending in E3 80 80, k steps back over both 80 bytes and the test starts at E3.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    size_t n = spaceAt(s, k);
    // The space must end exactly at end. With a blank followed by a stray 80, spaceAt finds one
    // byte at k, k + 1 falls short of end, and trimming stops.
    if (n == 0 || k + n != end) break;
    end = k;
  }
  return s.substr(start, end - start);
}

core::Result<std::string> ResolveTable(const Client* cli, const std::string& tableId, const std::string& deviceId) {
  // A given id is returned as it is, without checking it against the configuration.
  if (!tableId.empty()) return tableId;
  TableLookup::Match m;
  if (cli) m = cli->tables().Find(deviceId);
  switch (m.status) {
    case TableLookup::Status::Found: return m.table;
    // A device listed under several tables is an error rather than a pick, as the table becomes
    // part of the topic.
    case TableLookup::Status::Several: return core::New("传入表id为空且在配置中找到多个表id");
    case TableLookup::Status::NotFound: break;
  }
  return core::New("传入表id为空且未在配置中找到");
}

core::Error Application::WritePoints(const core::Context& ctx, const entity::Point& p) {
  auto tableId = ResolveTable(cli.get(), p.Table, p.ID);
  if (!tableId) return tableId.error();
  if (p.ID.empty()) return core::New("设备id为空");
  if (p.Fields.empty()) return core::New("采集数据有空值");
  core::Context c = logger::NewTableContext(ctx, *tableId);
  if (std::string group = cfg.GetGroupID(); !group.empty()) c = logger::NewGroupContext(c, group);
  return writePoints(*this, c, *tableId, p);
}

core::Error writePoints(Application& a, const core::Context& ctx, const std::string& tableId, const entity::Point& p) {
  logger::Logger log = logger::WithContext(ctx);
  // The fields, the JSON and the payload all live in this lease, so it has to last until the
  // publication returns.
  ScratchLease scratch;
  Publication pub{a, ctx, log, tableId, p.ID, scratch->fields, {}};
  for (const auto& f : p.Fields) pub.field(f);
  if (scratch->fields.Empty()) return core::New("数据点为空值");
  // Ascending by key, and of a key added twice the later value stays. The span points into the
  // list, so nothing may be added before the JSON is written.
  const std::span<const entity::KeyedValue> fields = scratch->fields.Sorted();
  // The values as published, for a status page that watches the device.
  if (a.board) a.board->Published(p.Table, p.ID, fields, status::SteadyClock::now());

  int64_t t = p.UnixTime;
  // Zero stands for now. Other times must be in milliseconds: 1700000000, a time in seconds, has
  // ten digits and is refused.
  if (t == 0) {
    t = nowMillis();
  } else if (t < kMinPointTime || t > kMaxPointTime) {
    return core::New("时间无效");
  }

  const entity::WritePointList wp{p.ID, p.CID, "device", fields, t,
                                  p.FieldTypes ? &*p.FieldTypes : nullptr};
  core::json::Writer w(std::move(scratch->json));
  core::Error err = entity::Write(w, wp);
  scratch->json = w.Take();  // handed back with its capacity, on every path
  if (err) return err;
  const std::string& json = scratch->json;
  if (logger::IsLevelEnabled(logger::Level::Debug)) {
    log.Debugf("存数据点: 设备表={},设备={},数据={}. 保存数据成功", tableId, p.ID, json);
  }
  // The first segment also decides the kind under which the bus metrics count the message.
  return PublishPayload(a, {"data", a.cfg.Project, tableId, p.ID}, scratch->Payload(json));
}

core::Error PublishWithTimeout(Application& a, const std::vector<std::string>& topic, std::string_view json) {
  // A caller that already holds this thread's lease gets separate buffers here, so its own
  // contents are not overwritten.
  ScratchLease scratch;
  return PublishPayload(a, topic, scratch->Payload(json));
}

core::Error PublishPayload(Application& a, const std::vector<std::string>& topic, const core::Bytes& payload) {
  if (!a.mq) return core::New("消息队列未初始化");
  // PublishForwarded sets its own deadline and counts the message itself; going on to the code
  // below would count it twice.
  if (a.forwarder) return PublishForwarded(a, topic, payload);
  std::function<void()> cancel;
  core::Context ctx = core::WithTimeout(core::Context::Background(), a.cfg.MQ.Timeout, &cancel);
  core::CancelGuard guard(cancel);
  const auto began = std::chrono::steady_clock::now();
  core::Error err = a.mq->Publish(ctx, topic, payload);
  a.metrics->Bus().Published(BusMetrics::KindOf(topic), std::chrono::steady_clock::now() - began, !err);
  return err;
}

}  // namespace runtime
