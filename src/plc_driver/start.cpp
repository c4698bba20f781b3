// Configuration of the driver: restart, decode, merge, connections, tables
// and one poll job per device; plus the contract operations without work.
#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "models/decode.h"
#include "plc_driver/config_preview.h"
#include "plc_driver/device.h"
#include "plc_driver/poll_metrics.h"
#include "plc_driver/poll_status.h"
#include "plc_driver/s7_driver.h"
#include "sdk/core/format.h"
#include "sdk/logger/logger.h"
#include "sdk/runtime/config/config.h"

namespace plc_driver {

BlockOptions BlockSettings() {
  BlockOptions o;
  o.enabled = runtime::GetBool("s7.blockRead", true);
  o.gap = runtime::GetInt("s7.blockGap", 8);
  return o;
}

namespace {

scheduler::PoolOptions poolSettings() {
  scheduler::PoolOptions o;
  o.workers = static_cast<size_t>(std::max<int64_t>(runtime::GetInt("s7.pollWorkers", 16), 1));
  o.slowWorkers = static_cast<size_t>(std::max<int64_t>(runtime::GetInt("s7.slowPollWorkers", 8), 1));
  o.slowRun = std::chrono::milliseconds(std::max<int64_t>(runtime::GetInt("s7.slowPollMs", 2000), 1));
  return o;
}

// Gives the storage back too: clear() and "= {}" keep the capacity.
void releaseTags(std::vector<models::Tag>& tags) { std::vector<models::Tag>().swap(tags); }

// What the driver keeps of a configuration after the merge: writes merge
// settings and commands again, never tags, which the tag tables hold.
models::SiemensConfigs withoutTags(models::SiemensConfigs cfg) {
  releaseTags(cfg.Device.Tags);
  for (auto& t : cfg.Tables) {
    releaseTags(t.DeviceConfig.Tags);
    for (auto& d : t.Devices) releaseTags(d.DeviceConfig.Tags);
  }
  return cfg;
}

}  // namespace

S7Driver::S7Driver(std::function<int64_t()> group, core::ThreadStarter starter, std::function<BlockOptions()> block,
                   std::function<scheduler::PoolOptions()> pool)
    : group_(group ? std::move(group) : [] { return runtime::GetInt("s7.group", 15); }),
      block_(block ? std::move(block) : std::function<BlockOptions()>(BlockSettings)),
      pool_(pool ? std::move(pool) : std::function<scheduler::PoolOptions()>(poolSettings)),
      starter_(core::StarterOr(std::move(starter))),
      idleQueue_(std::make_shared<core::TimerQueue>(nullptr, starter_)),
      configs_(std::make_shared<models::SiemensConfigs>()),
      devices_(std::make_shared<DeviceTable>()),
      tagTables_(std::make_shared<TagTable>()),
      leftOut_(std::make_shared<LeftOutTags>()),
      generation_(std::make_shared<s7::AbortSignal>()) {}

S7Driver::~S7Driver() {
  std::shared_ptr<scheduler::Timer> c;
  std::shared_ptr<s7::AbortSignal> gen;
  {
    core::MutexLock lock(stateMu_);
    c = std::move(pollJobs_);
    gen = generation_;
  }
  if (c) c->Clear();
  gen->Abort();  // a poll blocked on a silent PLC ends now, not at its time-out
  c.reset();     // waits for the job threads, which use this object
  core::MutexLock lock(startMu_);
  joinConnecting();
}

void S7Driver::joinConnecting() {
  if (connecting_.joinable()) connecting_.join();
}

std::shared_ptr<s7::AbortSignal> S7Driver::generation() const {
  core::MutexLock lock(stateMu_);
  return generation_;
}

std::shared_ptr<const models::SiemensConfigs> S7Driver::SiemensConfigs() const {
  core::MutexLock lock(stateMu_);
  return configs_;
}
std::shared_ptr<const DeviceTable> S7Driver::Devices() const {
  core::MutexLock lock(stateMu_);
  return devices_;
}
std::shared_ptr<const TagTable> S7Driver::TagTables() const {
  core::MutexLock lock(stateMu_);
  return tagTables_;
}

// Ends the running configuration: its jobs, then its connections.
void S7Driver::stopRunning(const core::Context& ctx) {
  auto log = logger::WithContext(ctx);
  log.Infof("驱动重启...");
  std::shared_ptr<scheduler::Timer> old;
  {
    core::MutexLock lock(stateMu_);
    old = std::move(pollJobs_);
  }
  if (old) {
    old->Clear();
    // Waits until the old jobs' threads have ended, so no poll of the old
    // configuration overlaps one of the new or touches its connections.
    old.reset();
    log.Infof("驱动重启: 定时器清理");
  }
  // The previous configuration's connection attempts were aborted with it;
  // once they ended none can store a connection after the close below.
  joinConnecting();
  log.Infof("驱动重启: 关闭当前所有plc客户端...");
  closeAll(ctx);
  core::MutexLock lock(stateMu_);
  devices_ = std::make_shared<DeviceTable>();
  tagTables_ = std::make_shared<TagTable>();
  leftOut_ = std::make_shared<LeftOutTags>();
}

core::Error S7Driver::Start(const core::Context& ctx, runtime::App& app, const core::Bytes& config) {
  std::string_view text(reinterpret_cast<const char*>(config.data()), config.size());
  // A document that does not decode or merge leaves the running configuration
  // alone: the manager gets the error and the polls go on.
  auto refuse = [&](const core::Error& err) {
    auto log = logger::WithContext(ctx);
    log.Infof("驱动开始: 驱动配置:{}", text);
    log.Errorf("驱动开始: 驱动配置错误,继续使用当前配置:{}", err.Message());
    return err;
  };
  auto decoded = models::DecodeSiemensConfigs(text);
  if (!decoded.ok()) return refuse(decoded.error());
  std::vector<RefusedTag> refused;
  auto devices = Models2Devices(ctx, *decoded, &refused);
  if (!devices.ok()) return refuse(devices.error());
  auto configs = std::make_shared<const models::SiemensConfigs>(withoutTags(std::move(decoded).value()));

  // Before waiting for anything: polls, reconnects and a Start still opening
  // connections of the previous configuration end at once instead of at
  // their time-outs. What they open from now on fails at once too.
  auto gen = std::make_shared<s7::AbortSignal>();
  std::shared_ptr<s7::AbortSignal> previous;
  {
    core::MutexLock lock(stateMu_);
    previous = std::exchange(generation_, gen);
  }
  previous->Abort();

  core::MutexLock startLock(startMu_);
  auto log = logger::WithContext(ctx);
  if (reload_.load()) stopRunning(ctx);
  group_();  // registers the default of "s7.group"
  {
    const BlockOptions block = block_();  // registers the defaults of "s7.blockRead" and "s7.blockGap"
    const scheduler::PoolOptions pool = pool_();
    core::MutexLock lock(stateMu_);
    blockOptions_ = block;
    poolOptions_ = pool;
  }
  groupClampWarned_.store(false);
  log.Infof("驱动开始: 驱动配置:{}", text);
  app_.store(&app);
  std::shared_ptr<scheduler::Timer> fresh;
  {
    core::MutexLock lock(stateMu_);
    fresh = std::make_shared<scheduler::Timer>(starter_, poolOptions_);
    pollJobs_.swap(fresh);
  }
  fresh.reset();  // a previous timer ends outside the lock its jobs may take

  {
    core::MutexLock lock(stateMu_);
    configs_ = configs;
  }
  log.Infof("驱动开始: 设备总数:{}", devices->size());
  RetainDeviceMetrics(app, *devices);
  RetainDeviceStatus(app, *devices);

  // The devices are scheduled while their connections open: a PLC that does
  // not answer costs only its own devices' periods.
  connectInBackground(ctx, *devices, gen);

  // A device's tags live once, in its tag table: the plan reads them there,
  // and the device records kept beside it carry only settings and commands.
  auto table = std::make_shared<DeviceTable>();
  auto taps = std::make_shared<TagTable>();
  for (auto& d : *devices) {
    auto& tags = (*taps)[KeyOf(d)];
    for (auto& t : d.DeviceConfig.Tags) {
      std::string id = t.ID;
      tags.insert_or_assign(std::move(id), std::move(t));
    }
    releaseTags(d.DeviceConfig.Tags);
    (*table)[KeyOf(d)] = d;
  }
  auto leftOut = std::make_shared<LeftOutTags>();
  for (const auto& r : refused) {
    // An empty tag: the whole device was left out, it has no polls.
    if (!r.tag.empty()) (*leftOut)[{r.table, r.device}].push_back(r.tag);
  }
  for (auto& [device, ids] : *leftOut) std::sort(ids.begin(), ids.end());
  {
    core::MutexLock lock(stateMu_);
    devices_ = std::move(table);
    tagTables_ = std::move(taps);
    leftOut_ = std::move(leftOut);
  }
  // A newer configuration is waiting: jobs of this one would only be cleared.
  if (!gen->Aborted()) {
    for (const auto& d : *devices) schedule(ctx, d, gen);
  }
  reload_.store(true);
  return {};
}

void S7Driver::Read(const core::Context& ctx, const models::Device& device) { schedule(ctx, device, generation()); }

void S7Driver::schedule(const core::Context& ctx, const models::Device& device,
                        const std::shared_ptr<s7::AbortSignal>& gen) {
  models::Device copy = device;
  const int64_t period = PollPeriodMs(copy);
  auto log = logger::WithContext(ctx);
  log.Infof("配置读取数据任务: 读取间隔为{}毫秒", period);
  std::shared_ptr<scheduler::Timer> c;
  std::shared_ptr<const TagTable> taps;
  std::shared_ptr<const LeftOutTags> leftOut;
  BlockOptions block;
  {
    core::MutexLock lock(stateMu_);
    c = pollJobs_;
    taps = tagTables_;
    leftOut = leftOut_;
    block = blockOptions_;
  }
  std::string failure;
  if (period <= 0) {
    // The timer needs a positive period; polling such a device in a tight
    // loop would flood the PLC, so it is left out.
    failure = fmt::format("配置读取数据任务: 设备={} 读取间隔{}秒换算为{}毫秒,不大于0,不创建读取任务", copy.Id,
                          core::FormatV(core::Value(copy.DeviceConfig.Settings.Interval)), period);
  } else if (c) {
    // The key is the job's lane: polls of one connection run one at a time,
    // and a connection that hangs holds at most one worker.
    const std::string key = connectionKey(copy);
    // Compiled once here; the job's polls never overlap, so they share it unlocked.
    std::shared_ptr<ReadPlan> plan;
    if (auto it = taps->find(KeyOf(copy)); it != taps->end()) {
      plan = std::make_shared<ReadPlan>(std::shared_ptr<const TagTable::mapped_type>(taps, &it->second), block);
    }
    std::shared_ptr<const std::vector<std::string>> left;
    if (auto it = leftOut->find(KeyOf(copy)); it != leftOut->end()) {
      left = std::shared_ptr<const std::vector<std::string>>(leftOut, &it->second);
    }
    auto m = DeviceMetricsOf(app(), copy, connections_.Load(key) != nullptr);
    auto shown = DeviceStatusOf(app(), copy, plan.get(), period, m);
    auto id = c->AddFunc(
        std::chrono::milliseconds(period),
        [this, copy, key, gen, plan, left, m, shown] { poll(copy, key, gen, plan.get(), left.get(), *m, *shown); },
        key);
    if (!id.ok()) failure = fmt::format("配置读取数据任务: 设备={} 创建读取任务失败:{}", copy.Id, id.error());
  }
  if (failure.empty()) return;
  log.Errorf("{}", failure);
  if (auto* a = app()) a->LogError(copy.Table, copy.Id, core::Value(failure));
}

core::Error S7Driver::Stop(const core::Context&, runtime::App&) { return {}; }

core::Result<std::string> S7Driver::Schema(const core::Context&, runtime::App&) { return std::string(); }

core::Result<core::Value> S7Driver::Debug(const core::Context&, runtime::App&, const core::Bytes&) {
  return core::Value("implement me");
}

core::Result<core::Value> S7Driver::HttpProxy(const core::Context&, runtime::App&, const std::string&,
                                              const std::map<std::string, std::vector<std::string>>&,
                                              const core::Bytes&) {
  return core::Value(std::string());
}

}  // namespace plc_driver
