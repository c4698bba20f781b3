#pragma once
// Records of the driver configuration document pushed by the driver manager:
// instance defaults, device tables and their devices.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/core/value.h"
#include "sdk/entity/entity.h"

namespace models {

struct Settings {
  std::string Model;  // set by the merge to the table id
  std::string Ip;
  int64_t Port = 0;
  std::string LocalTsap;  // hexadecimal digits without prefix
  std::string RemoteTsap;
  int64_t LocalTsapInt = 0;   // replaced by the merge from LocalTsap
  int64_t RemoteTsapInt = 0;  // replaced by the merge from RemoteTsap
  int64_t Timeout = 0;        // seconds
  int64_t IdleTimeout = 0;    // seconds
  double Interval = 0;        // seconds
  nlohmann::json Value;       // default value of the table for writes; merged only
};

// A tag to poll: the entity tag plus its S7 address.
struct Tag : entity::Tag {
  int64_t Area = 0;
  int64_t WordLen = 0;   // replaced by the merge
  int64_t DBNumber = 0;  // replaced by the merge
  std::string DataType;
  int64_t BitIndex = 0;
  int64_t Start = 0;   // byte address; counter/timer number for areas 30 and 31
  int64_t Amount = 0;  // 0: taken from the type
};

struct Op {
  int64_t Area = 0;
  int64_t WordLen = 0;
  int64_t DBNumber = 0;
  int64_t Start = 0;
  int64_t Amount = 0;
  std::string DataType;
  uint64_t BitIndex = 0;
  std::string Param;  // name of the request parameter that supplies the value
  core::Value Value;
  std::string Err;  // a non-empty text marks the op as failed in the write report
};

struct Command {
  std::string Id;
  std::string Name;
  std::vector<Op> Ops;
  core::Map Params;
};

struct DeviceConfig {
  std::vector<Tag> Tags;
  std::vector<Command> Commands;
  models::Settings Settings;
};

struct Device {
  std::string Id;
  std::string Table;  // set by the merge
  models::DeviceConfig DeviceConfig;
};

struct Tables {
  std::string Id;
  models::DeviceConfig DeviceConfig;
  std::vector<Device> Devices;
};

struct SiemensConfigs {
  std::string ID;
  std::string Name;
  std::string DriverType;
  DeviceConfig Device;
  std::vector<models::Tables> Tables;
};

// Body of a write-tag request; only these members are used.
struct WriteTagCmd {
  int64_t Area = 0;
  int64_t BitIndex = 0;
  std::string DataType;
  int64_t Params = 0;  // the value to write
  int64_t Start = 0;
};

}  // namespace models
