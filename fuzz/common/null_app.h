/*
 * Each call that returns a core::Error gives back an empty one, which callers test as false and so
 * take as success; the class has no fields, so concurrent calls share nothing here and need no
 * lock.
 */
#pragma once
// An App that takes everything a driver reports and keeps none of it, for
// fuzz targets that drive the S7 driver's entry points.
#include <cstdlib>
#include <string>

#include "sdk/runtime/contracts.h"
#include "sdk/entity/entity.h"

namespace fuzzing {

class NullApp final : public runtime::App {
 public:
  // Reports success but leaves the output value untouched, so the caller goes on with whatever it
  // held before the call.
  core::Error FindDevice(const core::Context&, const std::string&, const std::string&, core::Value*) override {
    return {};
  }
  core::Error GetCommands(const core::Context&, const std::string&, const std::string&, core::Value*) override {
    return {};
  }
  std::string GetProjectId() override { return "p"; }
  void LogDebug(const std::string&, const std::string&, const core::Value&) override {}
  void LogError(const std::string&, const std::string&, const core::Value&) override {}
  void LogInfo(const std::string&, const std::string&, const core::Value&) override {}
  void LogWarn(const std::string&, const std::string&, const core::Value&) override {}
  core::Error RunLog(const core::Context&, const entity::Log&) override { return {}; }
  // The fuzz target calls the driver's own Start instead, so arriving here ends the process, and
  // abort keeps the noreturn promise.
  [[noreturn]] void Start(runtime::Driver&) override { std::abort(); }
  core::Error UpdateCommand(const core::Context&, const std::string&, const entity::DriverInstruct&) override {
    return {};
  }
  core::Error UpdateTableData(const core::Context&, const std::string&, const std::string&, const core::Map&) override {
    return {};
  }
  // Reports never fail here, so a driver's handling of a rejected write is not reached through
  // this class.
  core::Error WriteEvent(const core::Context&, const entity::Event&) override { return {}; }
  core::Error WritePoints(const core::Context&, const entity::Point&) override { return {}; }
  core::Error WriteWarning(const core::Context&, const entity::Warn&) override { return {}; }
  core::Error WriteWarningRecovery(const core::Context&, const std::string&, const std::string&,
                                   const entity::WarnRecovery&) override {
    return {};
  }
};

}  // namespace fuzzing
