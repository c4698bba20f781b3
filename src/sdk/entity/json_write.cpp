#include <fmt/format.h>

#include <ctime>

#include "sdk/entity/json.h"

namespace entity {
namespace {

using core::json::Writer;

void optFloat(Writer& w, std::string_view key, const std::optional<double>& v) {
  w.Key(key);
  if (v)
    w.Float64(*v);
  else
    w.Null();
}

// An empty list is written as null, not []; readers of the output must accept both null and an
// array.
void texts(Writer& w, std::string_view key, const std::vector<std::string>& v) {
  w.Key(key);
  if (v.empty()) return w.Null();
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

// Keeps the first error and lets the caller go on, so the enclosing object is still closed; the
// caller has to return err.
void value(Writer& w, std::string_view key, const core::Value& v, core::Error& err) {
  w.Key(key);
  if (auto e = w.Value(v); e && !err) err = e;
}

// Writes null for an empty list. On a failing item it returns with the array still open, so
// callers whose items can fail must stop there and pass the error up.
template <typename T>
core::Error list(Writer& w, std::string_view key, const std::vector<T>& v) {
  w.Key(key);
  if (v.empty()) {
    w.Null();
    return {};
  }
  w.BeginArray();
  for (const auto& item : v) {
    if (auto err = Write(w, item)) return err;
  }
  w.EndArray();
  return {};
}

// Writes the members without the surrounding braces, so that Tag and WarnTag share them and
// WarnTag can add its own member to the same object. The results of the nested Write calls are
// dropped because the TagValue and Range overloads return no error.
void tagMembers(Writer& w, const Tag& t) {
  w.Key("id");
  w.String(t.ID);
  w.Key("name");
  w.String(t.Name);
  w.Key("tagValue");
  if (t.TagValue)
    Write(w, *t.TagValue);
  else
    w.Null();
  w.Key("fixed");
  if (t.Fixed)
    w.Int(*t.Fixed);
  else
    w.Null();
  optFloat(w, "mod", t.Mod);
  w.Key("range");
  if (t.Range)
    Write(w, *t.Range);
  else
    w.Null();
}

}  // namespace

core::Error Write(Writer& w, const TagValue& v) {
  w.BeginObject();
  optFloat(w, "minValue", v.MinValue);
  optFloat(w, "maxValue", v.MaxValue);
  optFloat(w, "minRaw", v.MinRaw);
  optFloat(w, "maxRaw", v.MaxRaw);
  w.EndObject();
  return {};
}

core::Error Write(Writer& w, const RangeCondition& v) {
  w.BeginObject();
  w.Key("mode");
  w.String(v.Mode);
  w.Key("condition");
  w.String(v.Condition);
  optFloat(w, "minValue", v.MinValue);
  optFloat(w, "maxValue", v.MaxValue);
  optFloat(w, "value", v.Value);
  w.Key("defaultCondition");
  w.Bool(v.DefaultCondition);
  w.Key("invalidType");
  w.String(v.InvalidType);
  w.EndObject();
  return {};
}

core::Error Write(Writer& w, const Range& v) {
  w.BeginObject();
  w.Key("method");
  w.String(v.Method);
  optFloat(w, "minValue", v.MinValue);
  optFloat(w, "maxValue", v.MaxValue);
  // The result can be ignored: writing a RangeCondition returns no error.
  list(w, "conditions", v.Conditions);
  w.Key("active");
  w.String(v.Active);
  optFloat(w, "fixedValue", v.FixedValue);
  w.Key("invalidAction");
  w.String(v.InvalidAction);
  w.EndObject();
  return {};
}

core::Error Write(Writer& w, const Tag& v) {
  w.BeginObject();
  tagMembers(w, v);
  w.EndObject();
  return {};
}

core::Error Write(Writer& w, const Field& v) {
  core::Error err;
  w.BeginObject();
  w.Key("tag");
  // A Tag holds no dynamic value and its Write returns no error; only the reading below can fail.
  Write(w, v.Tag);
  value(w, "value", v.Value, err);
  w.EndObject();
  return err;
}

core::Error Write(Writer& w, const Point& v) {
  w.BeginObject();
  w.Key("table");
  w.String(v.Table);
  w.Key("id");
  w.String(v.ID);
  w.Key("cid");
  w.String(v.CID);
  // A reading that cannot be written ends the whole point here, before its time and field types.
  if (auto err = list(w, "fields", v.Fields)) return err;
  w.Key("time");
  w.Int(v.UnixTime);
  w.Key("fieldTypes");
  if (v.FieldTypes) {
    w.BeginObject();
    for (const auto& [k, t] : *v.FieldTypes) {  // std::map: keys ascending
      w.Key(k);
      w.String(t);
    }
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
  return {};
}

core::Error Write(Writer& w, const Command& v) {
  w.BeginObject();
  w.Key("table");
  w.String(v.Table);
  w.Key("id");
  w.String(v.Id);
  w.Key("serialNo");
  w.String(v.SerialNo);
  w.Key("command");
  // The command is raw bytes, which need not be valid JSON or UTF-8, so it travels as Base64 text
  // and is not embedded as a document.
  w.String(core::json::Base64(v.Command));
  w.EndObject();
  return {};
}

core::Error Write(Writer& w, const BatchCommand& v) {
  w.BeginObject();
  w.Key("table");
  w.String(v.Table);
  texts(w, "ids", v.Ids);
  w.Key("serialNo");
  w.String(v.SerialNo);
  w.Key("command");
  w.String(core::json::Base64(v.Command));
  w.EndObject();
  return {};
}

// Empty members are left out altogether, not written as null or "": with only an ID of "7" the
// result is {"id":"7"}, and with nothing set it is {}.
core::Error Write(Writer& w, const DriverInstruct& v) {
  core::Error err;
  w.BeginObject();
  if (!v.ID.empty()) {
    w.Key("id");
    w.String(v.ID);
  }
  if (!v.Status.empty()) {
    w.Key("status");
    w.String(v.Status);
  }
  if (!v.RunResult.is_null()) value(w, "runResult", v.RunResult, err);
  w.EndObject();
  return err;
}

core::Error Write(Writer& w, const Table& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.ID);
  w.EndObject();
  return {};
}

core::Error Write(Writer& w, const TableData& v) {
  core::Error err;
  w.BeginObject();
  w.Key("table");
  w.String(v.TableID);
  w.Key("id");
  w.String(v.ID);
  // Only absent data becomes null; a present but empty map still goes through the writer as a map.
  if (v.Data) {
    value(w, "data", core::Value(*v.Data), err);
  } else {
    w.Key("data");
    w.Null();
  }
  w.EndObject();
  return err;
}

core::Error Write(Writer& w, const GrpcResult& v) {
  core::Error err;
  w.BeginObject();
  w.Key("code");
  w.Int(v.Code);
  w.Key("error");
  w.String(v.Error);
  // A null result still gets its "result" key, unlike runResult in DriverInstruct.
  value(w, "result", v.Result, err);
  w.EndObject();
  return err;
}

core::Error Write(Writer& w, const Event& v) {
  core::Error err;
  w.BeginObject();
  w.Key("table");
  w.String(v.Table);
  w.Key("id");
  w.String(v.ID);
  w.Key("eventId");
  w.String(v.EventID);
  w.Key("time");
  w.Int(v.UnixTime);
  value(w, "data", v.Data, err);
  w.EndObject();
  return err;
}

core::Error Write(Writer& w, const Log& v) {
  w.BeginObject();
  w.Key("serialNo");
  w.String(v.SerialNo);
  w.Key("status");
  w.String(v.Status);
  w.Key("time");
  w.Int(v.UnixTime);
  w.Key("desc");
  w.String(v.Desc);
  w.EndObject();
  return {};
}

core::Error Write(Writer& w, const WarnTag& v) {
  core::Error err;
  w.BeginObject();
  // The tag's members sit directly beside "value" here, whereas Field nests them under "tag".
  tagMembers(w, v.Tag);
  value(w, "value", v.Value, err);
  w.EndObject();
  return err;
}

core::Error Write(Writer& w, const WarnSend& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.ID);
  w.Key("table");
  Write(w, v.Table);
  w.Key("tableData");
  if (auto err = Write(w, v.TableData)) return err;
  w.Key("level");
  w.String(v.Level);
  w.Key("ruleid");
  w.String(v.Ruleid);
  if (auto err = list(w, "fields", v.Fields)) return err;
  w.Key("type");
  // Absent gives null and present but empty gives []; texts() would write null for both, so it
  // cannot stand in here.
  if (v.WarningType) {
    w.BeginArray();
    for (const auto& s : *v.WarningType) w.String(s);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("processed");
  w.String(v.Processed);
  w.Key("time");
  w.String(FormatRFC3339(v.Time));
  w.Key("alert");
  w.Bool(v.Alert);
  w.Key("status");
  w.String(v.Status);
  w.Key("handle");
  w.Bool(v.Handle);
  w.Key("desc");
  w.String(v.Desc);
  w.EndObject();
  return {};
}

core::Error Write(Writer& w, const WarnRecoveryDataSend& v) {
  w.BeginObject();
  w.Key("recoveryTime");
  w.String(FormatRFC3339(v.Time));
  if (auto err = list(w, "recoveryFields", v.Fields)) return err;
  w.EndObject();
  return {};
}

core::Error Write(Writer& w, const WarnRecoverySend& v) {
  w.BeginObject();
  texts(w, "id", v.ID);
  w.Key("data");
  // The nested object writes its own braces; on failure both objects stay open and the error goes
  // up.
  if (auto err = Write(w, v.Data)) return err;
  w.EndObject();
  return {};
}

// Fractions of a second are dropped toward the past: half a second before the epoch may convert to
// 0, which is later than t, and is then lowered to -1.
std::string FormatRFC3339(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t may round; keep whole seconds toward the past.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  // Seconds east of UTC for this very moment, so daylight saving time is included.
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first because division and remainder would otherwise give negative
  // parts. For -12600 the sign is '-', 12600 / 3600 is 3 and 210 % 60 is 30, giving "-03:30".
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
}

namespace {

// The data-point message; `fields` writes each key and value.
template <typename Fields>
core::Error writePoint(Writer& w, std::string_view id, std::string_view cid, std::string_view source,
                       Fields fields, int64_t unixTime, const std::map<std::string, std::string>* fieldTypes) {
  w.BeginObject();
  w.Key("id");
  w.String(id);
  w.Key("cid");
  w.String(cid);
  w.Key("source");
  w.String(source);
  w.Key("fields");
  w.BeginObject();
  if (auto err = fields()) return err;
  w.EndObject();
  w.Key("time");
  w.Int(unixTime);
  w.Key("fieldTypes");
  if (fieldTypes) {
    w.BeginObject();
    for (const auto& [key, type] : *fieldTypes) {
      w.Key(key);
      w.String(type);
    }
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
  return {};
}

}  // namespace

core::Error Write(core::json::Writer& w, const WritePoint& v) {
  auto fields = [&]() -> core::Error {
    for (const auto& [key, value] : v.Fields) {
      w.Key(key);
      if (auto err = w.Value(value)) return err;
    }
    return {};
  };
  return writePoint(w, v.ID, v.CID, v.Source, fields, v.UnixTime, v.FieldTypes ? &*v.FieldTypes : nullptr);
}

core::Error Write(core::json::Writer& w, const WritePointList& v) {
  auto fields = [&]() -> core::Error {
    for (const auto& f : v.Fields) {
      w.Key(f.Key);
      if (auto err = w.Value(f.Value)) return err;
    }
    return {};
  };
  return writePoint(w, v.ID, v.CID, v.Source, fields, v.UnixTime, v.FieldTypes);
}

}  // namespace entity
