#pragma once
// The S7 driver behind the Driver contract: takes the configuration, keeps one
// connection per PLC endpoint, polls every device periodically and writes
// commands into the PLCs.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "models/models.h"
#include "sdk/core/concurrent_map.h"
#include "sdk/driver/contracts.h"
#include "sdk/driver/metrics.h"
#include "services/handler.h"
#include "timer/timer.h"

namespace services {

// "ip$localTsap$remoteTsap" with the configured TSAP texts; the port does not
// take part, so devices differing only by port share one connection.
std::string connectionKey(const models::Device& device);

using DeviceTable = std::map<std::string, models::Device>;
using TagTable = std::map<std::string, std::map<std::string, models::Tag>>;

class S7Driver : public driver::Driver {
 public:
  // `group` gives the batch limit (a multi-read holds group() + 1 items); by
  // default the process configuration's "s7.group", default 15.
  explicit S7Driver(std::function<int64_t()> group = {});
  // Stops the poll jobs before the state they use goes away.
  ~S7Driver() override;
  S7Driver(const S7Driver&) = delete;
  S7Driver& operator=(const S7Driver&) = delete;

  core::Result<core::Value> BatchRun(const core::Context& ctx, driver::App& app,
                                     const entity::BatchCommand& cmd) override;
  core::Result<core::Value> Debug(const core::Context& ctx, driver::App& app, const core::Bytes& data) override;
  core::Result<core::Value> HttpProxy(const core::Context& ctx, driver::App& app, const std::string& type,
                                      const std::map<std::string, std::vector<std::string>>& header,
                                      const core::Bytes& data) override;
  core::Result<core::Value> Run(const core::Context& ctx, driver::App& app, const entity::Command& cmd) override;
  core::Result<std::string> Schema(const core::Context& ctx, driver::App& app) override;
  core::Error Start(const core::Context& ctx, driver::App& app, const core::Bytes& config) override;
  core::Error Stop(const core::Context& ctx, driver::App& app) override;
  core::Result<core::Value> WriteTag(const core::Context& ctx, driver::App& app, const entity::Command& cmd) override;

  // Schedules the device's periodic poll; a device whose period is not
  // positive is logged and left unscheduled.
  void Read(const core::Context& ctx, const models::Device& device);
  // Opens one connection per key, one thread per key; returns when all ended.
  void InitHandlerAllClient(const core::Context& ctx, const std::vector<models::Device>& devices);
  // Reconnects the device's key unless another poll already does.
  void InitOneHandlerClient(const core::Context& ctx, const models::Device& device);
  // Writes the ops of the device's commands in one multi-item write.
  core::Error Write(const core::Context& ctx, models::Device device);

  HandlerRegistry S7HandlerMap;
  core::ConcurrentMap<std::string, bool> FailedDevices;

  // Snapshots replaced as a whole by Start; readers never see one being filled.
  std::shared_ptr<const models::SiemensConfigs> SiemensConfigs() const;
  std::shared_ptr<const DeviceTable> Devices() const;
  std::shared_ptr<const TagTable> TapMap() const;

 private:
  // `key` is the device's connection key, worked out once when scheduled.
  void poll(const models::Device& device, const std::string& key, driver::DeviceMetrics& metrics);
  void closeAll(const core::Context& ctx);
  core::Result<models::Device> resolveDevice(const core::Context& ctx, const std::string& table,
                                             const std::string& id);
  driver::App* app() const { return Dg_.load(); }

  std::function<int64_t()> group_;
  std::atomic<driver::App*> Dg_{nullptr};
  std::atomic<bool> reload_{false};
  std::mutex startMu_;  // one Start at a time

  mutable std::mutex stateMu_;
  std::shared_ptr<timer::Timer> C_;
  std::shared_ptr<const models::SiemensConfigs> configs_;
  std::shared_ptr<const DeviceTable> devices_;
  std::shared_ptr<const TagTable> tapMap_;
};

}  // namespace services
