#pragma once
// Records of the driver configuration document pushed by the driver manager:
// instance defaults, device tables and their devices.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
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

// The bit of a BOOL op as the body gives it. Ops carry an unsigned number; a
// negative one is kept as given instead of failing the whole body, so that
// the write refuses that op by name.
class BitIndex {
 public:
  constexpr BitIndex(uint64_t bit = 0) : bits_(bit) {}  // NOLINT: an unsigned number is a bit index
  static constexpr BitIndex Signed(int64_t bit) {
    BitIndex b(static_cast<uint64_t>(bit));
    b.negative_ = bit < 0;
    return b;
  }
  // The bit of a byte it names, 0 to 7, or nothing.
  constexpr std::optional<int> InByte() const {
    return !negative_ && bits_ <= 7 ? std::optional<int>(static_cast<int>(bits_)) : std::nullopt;
  }
  // The number as the body gave it.
  core::Value Shown() const { return negative_ ? core::Value(static_cast<int64_t>(bits_)) : core::Value(bits_); }
  bool operator==(const BitIndex&) const = default;

 private:
  uint64_t bits_;
  bool negative_ = false;
};

struct Op {
  int64_t Area = 0;
  int64_t WordLen = 0;
  int64_t DBNumber = 0;
  int64_t Start = 0;
  int64_t Amount = 0;
  std::string DataType;
  models::BitIndex BitIndex;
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
