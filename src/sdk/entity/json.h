#pragma once
// JSON mapping of the entity records. Writing follows the platform rules of
// core::json::Writer with members in declaration order; absent optionals and
// empty lists are written as null. Reading matches keys without regard to case
// and fails on a value of the wrong JSON type.
#include <nlohmann/json_fwd.hpp>

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "sdk/core/json.h"
#include "sdk/core/result.h"
#include "sdk/entity/entity.h"
#include "sdk/entity/warn.h"

namespace entity {

// A published value of a data-point message under its key.
struct KeyedValue {
  std::string_view Key;
  core::Value Value;
};

// WritePoint with its fields as a list in ascending key order, each key once
// (as a publication gathers them, without a map): the same message bytes.
struct WritePointList {
  std::string_view ID;
  std::string_view CID;
  std::string_view Source;
  std::span<const KeyedValue> Fields;
  int64_t UnixTime = 0;
  const std::map<std::string, std::string>* FieldTypes = nullptr;  // none: null
};

// Each fails only when a dynamic value cannot be written (NaN, infinity).
core::Error Write(core::json::Writer& w, const TagValue& v);
core::Error Write(core::json::Writer& w, const RangeCondition& v);
core::Error Write(core::json::Writer& w, const Range& v);
core::Error Write(core::json::Writer& w, const Tag& v);
core::Error Write(core::json::Writer& w, const Field& v);
core::Error Write(core::json::Writer& w, const Point& v);
// Fails when a field value cannot be written (a non-finite float).
core::Error Write(core::json::Writer& w, const WritePoint& v);
core::Error Write(core::json::Writer& w, const WritePointList& v);
core::Error Write(core::json::Writer& w, const Command& v);
core::Error Write(core::json::Writer& w, const BatchCommand& v);
core::Error Write(core::json::Writer& w, const DriverInstruct& v);
core::Error Write(core::json::Writer& w, const Table& v);
core::Error Write(core::json::Writer& w, const TableData& v);
core::Error Write(core::json::Writer& w, const GrpcResult& v);
core::Error Write(core::json::Writer& w, const Event& v);
core::Error Write(core::json::Writer& w, const Log& v);
core::Error Write(core::json::Writer& w, const WarnTag& v);
core::Error Write(core::json::Writer& w, const WarnSend& v);
core::Error Write(core::json::Writer& w, const WarnRecoveryDataSend& v);
core::Error Write(core::json::Writer& w, const WarnRecoverySend& v);

template <typename T>
core::Result<std::string> Marshal(const T& v) {
  core::json::Writer w;
  if (auto err = Write(w, v)) return err;
  return w.Take();
}

// "2026-12-14T20:00:00+08:00" in the process's local zone ("Z" at offset 0).
std::string FormatRFC3339(TimePoint t);

// Decoding into a record; null leaves it unchanged.
core::Error Decode(const nlohmann::json& j, TagValue* out);
core::Error Decode(const nlohmann::json& j, RangeCondition* out);
core::Error Decode(const nlohmann::json& j, Range* out);
core::Error Decode(const nlohmann::json& j, Tag* out);
core::Error Decode(const nlohmann::json& j, Instance* out);

// The configuration document of the start stream; the members other than id,
// debug, groupId and tables (with their ids and devices) are ignored.
core::Result<Instance> DecodeInstance(std::string_view json);

}  // namespace entity
