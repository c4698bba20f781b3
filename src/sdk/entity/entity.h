#pragma once
// The plain records that travel across the Driver and App contracts. Their
// JSON objects list the members in declaration order (see entity/json.h).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sdk/core/value.h"

namespace entity {

// Text enumerations: compared exactly; any other text matches none.
using RangeMethod = std::string;    // "valid", "invalid"
using Active = std::string;         // "fixed", "boundary", "discard", "latest"
using InvalidAction = std::string;  // "save" or anything else
using ConditionMode = std::string;  // "number", "delta", "rate"
using Condition = std::string;      // "range", "greater", "less"
using CommandStatus = std::string;  // the platform's status words

inline constexpr const char* kRangeMethodValid = "valid";
inline constexpr const char* kRangeMethodInvalid = "invalid";
inline constexpr const char* kActiveFixed = "fixed";
inline constexpr const char* kActiveBoundary = "boundary";
inline constexpr const char* kActiveDiscard = "discard";
inline constexpr const char* kActiveLatest = "latest";
inline constexpr const char* kInvalidActionSave = "save";
inline constexpr const char* kConditionModeNumber = "number";
inline constexpr const char* kConditionModeDelta = "delta";
inline constexpr const char* kConditionModeRate = "rate";
inline constexpr const char* kConditionRange = "range";
inline constexpr const char* kConditionGreater = "greater";
inline constexpr const char* kConditionLess = "less";

// Linear scaling bounds.
struct TagValue {
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<double> MinRaw;
  std::optional<double> MaxRaw;
};

struct RangeCondition {
  ConditionMode Mode;
  entity::Condition Condition;
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<double> Value;
  bool DefaultCondition = false;
  std::string InvalidType;
};

// Validity rules of a tag's value.
struct Range {
  RangeMethod Method;
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::vector<RangeCondition> Conditions;
  entity::Active Active;
  std::optional<double> FixedValue;
  entity::InvalidAction InvalidAction;
};

struct Tag {
  std::string ID;
  std::string Name;
  std::optional<entity::TagValue> TagValue;
  std::optional<int32_t> Fixed;
  std::optional<double> Mod;
  std::optional<entity::Range> Range;
};

// One reading of one tag.
struct Field {
  entity::Tag Tag;
  core::Value Value;
};

// One device's readings.
struct Point {
  std::string Table;  // may be empty: publication then finds it
  std::string ID;
  std::string CID;
  std::vector<Field> Fields;
  int64_t UnixTime = 0;  // milliseconds since the epoch; 0 means now
  std::optional<std::map<std::string, std::string>> FieldTypes;
};

// The data-point message as published; members are written in this order.
struct WritePoint {
  std::string ID;
  std::string CID;
  std::string Source;
  core::Map Fields;  // published values: 64-bit floats and texts, keys sorted
  int64_t UnixTime = 0;
  std::optional<std::map<std::string, std::string>> FieldTypes;  // absent: null
};

struct Command {
  std::string Table;
  std::string Id;
  std::string SerialNo;
  core::Bytes Command;  // the command document exactly as received
};

struct BatchCommand {
  std::string Table;
  std::vector<std::string> Ids;
  std::string SerialNo;
  core::Bytes Command;
};

// An update of a stored command execution; empty members are left out.
struct DriverInstruct {
  std::string ID;
  CommandStatus Status;
  core::Value RunResult;
};

struct Table {
  std::string ID;
};

struct TableData {
  std::string TableID;
  std::string ID;
  std::optional<core::Map> Data;  // absent: null
};

struct Device {
  std::string Id;
};

// A table of the driver configuration as the runtime reads it.
struct table {
  std::string Id;
  std::vector<Device> Devices;
};

// The part of the driver configuration that the runtime itself reads.
struct Instance {
  std::string ID;
  std::optional<bool> Debug;
  std::string GroupId;
  std::vector<table> Tables;
};

// The JSON document of every reply to the driver manager.
struct GrpcResult {
  int64_t Code = 0;
  std::string Error;
  core::Value Result;
};

struct Event {
  std::string Table;
  std::string ID;
  std::string EventID;
  int64_t UnixTime = 0;
  core::Value Data;
};

// A command's run log.
struct Log {
  std::string SerialNo;
  std::string Status;
  int64_t UnixTime = 0;
  std::string Desc;
};

}  // namespace entity
