#pragma once
// The process-wide start-up configuration: built-in defaults, a YAML file,
// environment variables and command-line options, merged into `Cfg`.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/core/error.h"
#include "sdk/core/format.h"
#include "sdk/core/result.h"
#include "sdk/logger/config.h"
#include "sdk/mq/config.h"
#include "sdk/runtime/config/grpc_config.h"

namespace runtime {

// A text that is replaced as a whole while other threads read it: readers get
// the old or the new text, never a mixture.
class AtomicText {
 public:
  AtomicText() : text_(std::make_shared<const std::string>()) {}
  AtomicText(const AtomicText& o) : text_(o.load()) {}
  AtomicText& operator=(const AtomicText& o) {
    if (this != &o) store(o.load());
    return *this;
  }
  std::shared_ptr<const std::string> load() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  void store(std::shared_ptr<const std::string> v) {
    std::lock_guard lock(mu_);
    text_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const std::string> text_;
};

struct DriverInfo {
  std::string ID;
  std::string Name;
};

// The optional diagnostics HTTP endpoint (section "diagnostics").
struct DiagnosticsConfig {
  bool Enable = false;
  std::string Host;
  std::string Port;  // text, not a number: used as given in the address
};

// Accepted and kept; nothing reads it.
struct EtcdSettings {
  std::vector<std::string> Endpoints;
  int64_t DialTimeout = 0;
  std::string Username;
  std::string Password;
  std::chrono::nanoseconds AutoSyncInterval{0};
};

struct Config {
  std::string ServiceID;
  // The group id can be replaced at run time by a driver configuration.
  std::string GetGroupID() const { return *groupID_.load(); }
  void SetGroupID(std::string id) { groupID_.store(std::make_shared<const std::string>(std::move(id))); }
  std::string Project;
  DriverInfo Driver;
  grpc::Config DriverGrpc;
  logger::Config Log;
  mq::Config MQ;
  DiagnosticsConfig Diagnostics;
  std::string EtcdConfig;
  EtcdSettings Etcd;

 private:
  AtomicText groupID_;
};

// The process-wide record, filled by Init and completed by Check.
extern Config Cfg;

using Environment = std::map<std::string, std::string>;

// Reads the command line (without the program name), the environment and the
// configuration file into a record. Every failure carries the exact text to
// print on stderr before exiting with status 2 (usage text included).
core::Result<Config> Load(const std::vector<std::string>& args, const Environment& env);

// The identity checks and the two derived logger fields.
core::Error Check(Config& cfg);

// Fills Cfg from the process's arguments and environment; on failure prints
// the message to stderr and exits with status 2.
void Init(int argc, char** argv);

// The environment of this process as a map.
Environment ProcessEnvironment();

// Lookups on the merged settings of the last Load (file, environment, options)
// for keys outside the record. `def` is registered as the key's default, which
// also makes the key eligible for an environment override. A value that is not
// an integer yields `def`.
int64_t GetInt(const std::string& key, int64_t def);
std::string GetString(const std::string& key, const std::string& def);
// A value that is not one of the boolean texts yields `def`.
bool GetBool(const std::string& key, bool def);

}  // namespace runtime

namespace runtime {

// The record as "{ServiceID:... GroupID:... ...}" with every field, the
// passwords masked (a set password shows as "******").
std::string FormatConfig(const Config& cfg);
// The driverGrpc section as it appears in FormatConfig and the connect log.
core::PlusV FormatGrpcConfig(const grpc::Config& g);

}  // namespace runtime
