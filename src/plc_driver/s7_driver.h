#pragma once
// The S7 driver behind the Driver contract: takes the configuration, keeps one
// connection per PLC endpoint, polls every device periodically and writes
// commands into the PLCs.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/data_type.h"
#include "models/models.h"
#include "plc_driver/connect_attempts.h"
#include "plc_driver/connection_registry.h"
#include "plc_driver/read_plan.h"
#include "s7/abort_signal.h"
#include "scheduler/timer.h"
#include "sdk/core/concurrent_map.h"
#include "sdk/core/mutex.h"
#include "sdk/core/thread_starter.h"
#include "sdk/core/timer_queue.h"
#include "sdk/runtime/contracts.h"
#include "sdk/runtime/metrics.h"
#include "sdk/runtime/status/board.h"

namespace plc_driver {

// "ip$localTsap$remoteTsap" with the configured TSAP texts, and
// "ip:port$localTsap$remoteTsap" for a port other than 102: PLCs behind one
// address on forwarded ports must not share a connection.
std::string connectionKey(const models::Device& device);

// A device is its table and its id: one device id may stand in two tables,
// each with its own tags.
struct DeviceKey {
  std::string table, device;
  auto operator<=>(const DeviceKey&) const = default;
};
inline DeviceKey KeyOf(const models::Device& d) { return {d.Table, d.Id}; }

// The block read settings of the process configuration: "s7.blockRead"
// (default true) and "s7.blockGap" (default 8).
BlockOptions BlockSettings();

using DeviceTable = std::map<DeviceKey, models::Device>;
using TagTable = std::map<DeviceKey, std::map<std::string, models::Tag>>;
// Per device, the ids of the tags the merge left out of it, sorted.
using LeftOutTags = std::map<DeviceKey, std::vector<std::string>>;

class S7Driver : public runtime::Driver {
 public:
  // `group` gives the batch limit (a multi-read holds group() + 1 items); by
  // default the process configuration's "s7.group", default 15. `starter`
  // gives the driver's threads (poll jobs, connection tasks).
  // `block` gives the block read settings, read by every Start; by default
  // BlockSettings().
  // `pool` sizes the poll workers, read by every Start; by default
  // "s7.pollWorkers" (16), "s7.slowPollWorkers" (8) and "s7.slowPollMs" (2000).
  explicit S7Driver(std::function<int64_t()> group = {}, core::ThreadStarter starter = {},
                    std::function<BlockOptions()> block = {}, std::function<scheduler::PoolOptions()> pool = {});
  // Stops the poll jobs before the state they use goes away.
  ~S7Driver() override;
  S7Driver(const S7Driver&) = delete;
  S7Driver& operator=(const S7Driver&) = delete;

  core::Result<core::Value> BatchRun(const core::Context& ctx, runtime::App& app,
                                     const entity::BatchCommand& cmd) override;
  core::Result<core::Value> Debug(const core::Context& ctx, runtime::App& app, const core::Bytes& data) override;
  core::Result<core::Value> HttpProxy(const core::Context& ctx, runtime::App& app, const std::string& type,
                                      const std::map<std::string, std::vector<std::string>>& header,
                                      const core::Bytes& data) override;
  core::Result<core::Value> Run(const core::Context& ctx, runtime::App& app, const entity::Command& cmd) override;
  core::Result<std::string> Schema(const core::Context& ctx, runtime::App& app) override;
  core::Error Start(const core::Context& ctx, runtime::App& app, const core::Bytes& config) override;
  core::Error Stop(const core::Context& ctx, runtime::App& app) override;
  core::Result<core::Value> WriteTag(const core::Context& ctx, runtime::App& app, const entity::Command& cmd) override;

  // Schedules the device's periodic poll; a device whose period is not
  // positive is logged and left unscheduled.
  void Read(const core::Context& ctx, const models::Device& device);
  // Opens one connection per key, every key's attempt at once on the calling
  // thread; returns when all ended. A Start does the same in the background.
  // Connections belong to `gen` (the current configuration's when absent):
  // aborting it ends their attempts and their I/O at once.
  void ConnectAll(const core::Context& ctx, const std::vector<models::Device>& devices,
                  std::shared_ptr<s7::AbortSignal> gen = nullptr);
  // Reconnects the device's key unless another poll already does. Returns
  // why this attempt failed (none when it succeeded, was not made or was
  // aborted).
  core::Error Reconnect(const core::Context& ctx, const models::Device& device,
                        std::shared_ptr<s7::AbortSignal> gen = nullptr);
  // Writes the ops of the device's commands in one multi-item write.
  core::Error Write(const core::Context& ctx, models::Device device);

  // The open connections, by connection key.
  const ConnectionRegistry& Connections() const { return connections_; }
  // Registers a connection opened elsewhere (a test double, a tool).
  void AdoptConnection(const std::string& key, std::shared_ptr<PlcConnection> conn) {
    connections_.Store(key, std::move(conn));
  }

  // What a connection is opened with.
  struct ConnectionSettings {
    std::string Ip;
    int64_t Port = 0;
    int64_t LocalTsapInt = 0;
    int64_t RemoteTsapInt = 0;
    std::chrono::seconds Timeout{0};
    std::chrono::seconds IdleTimeout{0};
  };

  // Snapshots replaced as a whole by Start; readers never see one being filled.
  std::shared_ptr<const models::SiemensConfigs> SiemensConfigs() const;
  std::shared_ptr<const DeviceTable> Devices() const;
  // Per device, its tags by tag id.
  std::shared_ptr<const TagTable> TagTables() const;

 private:
  // One connection key to open, with the settings of its first device;
  // `held` when this attempt holds the key in attempts_.
  struct KeyToConnect {
    std::string key;
    ConnectionSettings settings;
    bool held = false;
  };
  // The devices' keys, each held in attempts_ unless a reconnect holds it.
  std::vector<KeyToConnect> keysOf(const core::Context& ctx, const std::vector<models::Device>& devices);
  void connectKeys(const core::Context& ctx, const std::vector<KeyToConnect>& keys,
                   const std::shared_ptr<s7::AbortSignal>& gen);
  // The connection attempts of a Start, on a thread of their own (connecting_),
  // so a PLC that does not answer holds up no other device's polls.
  void connectInBackground(const core::Context& ctx, const std::vector<models::Device>& devices,
                           std::shared_ptr<s7::AbortSignal> gen) REQUIRES(startMu_);
  // The connection of `key`; when an attempt to open it is under way, waits
  // for that attempt (bounded by the device's time-out and by ctx).
  std::shared_ptr<PlcConnection> connectionFor(const core::Context& ctx, const models::Device& device,
                                               const std::string& key);
  // Waits for the background connection attempts of the last Start.
  void joinConnecting() REQUIRES(startMu_);
  // `key` is the device's connection key, worked out once when scheduled;
  // `gen` the configuration the job belongs to.
  // `plan` is the device's tags compiled when scheduled (absent: the device
  // has no tag table).
  // `leftOut` the ids of its tags the merge left out (absent: none), which
  // fail every poll.
  // `status` is the device's entry on the status page's board.
  void poll(const models::Device& device, const std::string& key, const std::shared_ptr<s7::AbortSignal>& gen,
            ReadPlan* plan, const std::vector<std::string>* leftOut, runtime::DeviceMetrics& metrics,
            runtime::status::DeviceStatus& status);
  void schedule(const core::Context& ctx, const models::Device& device, const std::shared_ptr<s7::AbortSignal>& gen);
  // The abort signal of the newest configuration.
  std::shared_ptr<s7::AbortSignal> generation() const;
  void closeAll(const core::Context& ctx) REQUIRES(startMu_);
  void stopRunning(const core::Context& ctx) REQUIRES(startMu_);
  core::Result<models::Device> resolveDevice(const core::Context& ctx, const std::string& table, const std::string& id);
  // A write request's ops as items; ops[i] made items[i] (an op skipped with
  // a logged reason makes none).
  struct WriteItems {
    std::vector<s7::S7DataItem> items;
    std::vector<const models::Op*> ops;
  };
  // The items of the device's ops; an op that cannot be written as asked
  // stops the whole request before anything is sent.
  core::Result<WriteItems> itemsOf(const core::Context& ctx, models::Device& device);
  // Logs the outcome of the first `answered` items' ops; the first op the
  // PLC refused fails it.
  core::Error reportItems(const core::Context& ctx, const models::Device& device, const WriteItems& written,
                          size_t answered);
  runtime::App* app() const { return app_.load(); }

  ConnectionRegistry connections_;
  ConnectAttempts attempts_;
  std::function<int64_t()> group_;
  std::function<BlockOptions()> block_;
  std::function<scheduler::PoolOptions()> pool_;
  core::ThreadStarter starter_;
  // Runs the idle close of every connection of the driver on one thread.
  std::shared_ptr<core::TimerQueue> idleQueue_;
  std::atomic<runtime::App*> app_{nullptr};  // the runtime of the last Start
  std::atomic<bool> reload_{false};
  // A "s7.group" beyond what the PDU allows is warned about once per Start.
  std::atomic<bool> groupClampWarned_{false};
  core::Mutex startMu_;  // one Start at a time
  std::thread connecting_ GUARDED_BY(startMu_);

  mutable core::Mutex stateMu_;
  std::shared_ptr<scheduler::Timer> pollJobs_ GUARDED_BY(stateMu_);  // one periodic job per device
  std::shared_ptr<const models::SiemensConfigs> configs_ GUARDED_BY(stateMu_);
  std::shared_ptr<const DeviceTable> devices_ GUARDED_BY(stateMu_);
  std::shared_ptr<const TagTable> tagTables_ GUARDED_BY(stateMu_);
  std::shared_ptr<const LeftOutTags> leftOut_ GUARDED_BY(stateMu_);
  // Every connection, connection attempt and exchange of one configuration
  // is registered here; the next Start fires it before waiting for anything,
  // so a PLC that does not answer cannot hold a restart up.
  std::shared_ptr<s7::AbortSignal> generation_ GUARDED_BY(stateMu_);
  BlockOptions blockOptions_ GUARDED_BY(stateMu_);           // as read by the last Start
  scheduler::PoolOptions poolOptions_ GUARDED_BY(stateMu_);  // as read by the last Start
};

}  // namespace plc_driver
