#pragma once
// Warning (alarm) records: the driver's input and the bus messages built from it.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "sdk/entity/entity.h"

namespace entity {

using TimePoint = std::chrono::system_clock::time_point;
using WarnProcessed = std::string;
using WarnStatus = std::string;

// A tag whose members stand directly in the JSON object, followed by "value".
struct WarnTag {
  entity::Tag Tag;
  core::Value Value;
};

struct Warn {
  std::string ID;
  std::string TableId;      // may be empty: looked up from the device
  std::string TableDataId;  // device id
  std::string Level;
  std::string Ruleid;
  std::vector<WarnTag> Fields;
  std::optional<std::vector<std::string>> WarningType;  // "type"; absent: null
  WarnProcessed Processed;
  std::optional<TimePoint> Time;  // absent: now
  bool Alert = false;
  WarnStatus Status;
  bool Handle = false;
  std::string Desc;
};

// The bus message of a warning.
struct WarnSend {
  std::string ID;
  entity::Table Table;
  entity::TableData TableData;  // "table" empty, "data" null
  std::string Level;
  std::string Ruleid;
  std::vector<WarnTag> Fields;
  std::optional<std::vector<std::string>> WarningType;
  WarnProcessed Processed;
  TimePoint Time;
  bool Alert = false;
  WarnStatus Status;
  bool Handle = false;
  std::string Desc;
};

struct WarnRecoveryData {
  std::optional<TimePoint> Time;  // "recoveryTime"; absent: now
  std::vector<WarnTag> Fields;    // "recoveryFields"
};

struct WarnRecovery {
  std::vector<std::string> ID;  // warning ids
  WarnRecoveryData Data;
};

struct WarnRecoveryDataSend {
  TimePoint Time;
  std::vector<WarnTag> Fields;
};

// The bus message of a recovery.
struct WarnRecoverySend {
  std::vector<std::string> ID;
  WarnRecoveryDataSend Data;
};

}  // namespace entity
