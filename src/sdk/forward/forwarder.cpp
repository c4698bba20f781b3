#include "sdk/forward/forwarder.h"

#include "sdk/logger/logger.h"

namespace forward {
namespace {

// How often a store that cannot be opened is tried again, how often the bus
// is probed with the oldest kept message while it is down, and how often
// messages past maxAge are looked for while nothing is appended.
constexpr auto kReopenEvery = std::chrono::seconds(10);
constexpr auto kProbeEvery = std::chrono::seconds(1);
constexpr auto kExpireEvery = std::chrono::seconds(10);
// A publisher waits this long at most for the commit that holds its message.
constexpr auto kCommitWait = std::chrono::seconds(30);

class BusWatch : public mq::Callback {
 public:
  explicit BusWatch(std::weak_ptr<Forwarder> f) : f_(std::move(f)) {}
  core::Error Connect(mq::MQ&) override {
    if (auto f = f_.lock()) f->BusUp();
    return {};
  }
  core::Error Lost(mq::MQ&) override {
    if (auto f = f_.lock()) f->BusDown();
    return {};
  }

 private:
  std::weak_ptr<Forwarder> f_;
};

}  // namespace

struct Forwarder::Group {
  std::vector<Message> messages;
  bool done = false;
  core::Error err;
};

Forwarder::Forwarder(Options opts, std::shared_ptr<mq::MQ> bus)
    : opts_(std::move(opts)), bus_(std::move(bus)), open_(std::make_shared<Group>()) {}

std::shared_ptr<Forwarder> Forwarder::Start(Options opts, std::shared_ptr<mq::MQ> bus) {
  std::shared_ptr<Forwarder> f(new Forwarder(std::move(opts), std::move(bus)));
  {
    std::lock_guard lock(f->storeMu_);
    f->ensureStore();
  }
  if (f->bus_) f->bus_->AddCallback(std::make_shared<BusWatch>(f));
  f->writer_ = std::thread([p = f.get()] { p->writeLoop(); });
  f->replayer_ = std::thread([p = f.get()] { p->replayLoop(); });
  return f;
}

Forwarder::~Forwarder() { Stop(); }

void Forwarder::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
  if (replayer_.joinable()) replayer_.join();
}

int64_t Forwarder::now() const {
  if (opts_.nowMs) return opts_.nowMs();
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Counters Forwarder::counters() const {
  Counters c;
  c.storeOpen = storeOpen_.load();
  c.messages = messages_.load();
  c.bytes = bytes_.load();
  c.oldestMs = oldestMs_.load();
  c.kept = kept_.load();
  c.replayed = replayed_.load();
  c.dropped = dropped_.load();
  c.keepFailures = keepFailures_.load();
  return c;
}

void Forwarder::BusUp() {
  {
    std::lock_guard lock(mu_);  // the replayer's wait sees it
    up_.store(true);
  }
  downLogged_.store(false);
  cv_.notify_all();
}

void Forwarder::BusDown() { up_.store(false); }

void Forwarder::markDown(const core::Error& err) {
  up_.store(false);
  if (!downLogged_.exchange(true)) {
    logger::Warnf("转存: 消息队列未接收消息({}),数据点和报警转存到 {}", err, opts_.dir.string());
  }
}

Forwarder::Outcome Forwarder::Publish(const core::Context& ctx, const std::vector<std::string>& topic,
                                      const core::Bytes& payload) {
  Outcome o;
  // Known down with messages kept: the replayer's probe finds out when the bus
  // is back, so a publisher is not held for the bus time-out every period.
  const bool skip = !up_.load() && messages_.load() > 0 && storeOpen_.load();
  if (!skip) {
    o.attempted = true;
    o.busErr = bus_->Publish(ctx, topic, payload);
    if (!o.busErr) return o;
    markDown(o.busErr);
  }
  o.keepErr = keep(topic, payload);
  o.kept = !o.keepErr;
  if (!o.kept && !o.attempted) {
    // Nowhere to keep it: the bus is its last chance.
    o.attempted = true;
    o.busErr = bus_->Publish(ctx, topic, payload);
  }
  return o;
}

core::Error Forwarder::keep(const std::vector<std::string>& topic, const core::Bytes& payload) {
  std::shared_ptr<Group> g;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return core::New("转存: 已停止");
    g = open_;
    g->messages.push_back(Message{topic, payload});
  }
  cv_.notify_all();
  std::unique_lock lock(mu_);
  if (!doneCv_.wait_for(lock, kCommitWait, [&] { return g->done; })) {
    return core::Errorf("转存: 写入 {} 超时", opts_.dir.string());
  }
  return g->err;
}

bool Forwarder::ensureStore() {
  if (store_) return true;
  const auto t = std::chrono::steady_clock::now();
  if (openTried_ && t - lastOpenAttempt_ < kReopenEvery) return false;
  openTried_ = true;
  lastOpenAttempt_ = t;
  auto s = Store::Open(opts_.dir, opts_.limits);
  if (!s) {
    openErr_ = s.error();
    if (!openFailing_) logger::Errorf("{}; 采集和实时发送照常进行,发送失败的数据点不能转存", openErr_);
    openFailing_ = true;
    return false;
  }
  store_ = std::move(s).value();
  storeOpen_.store(true);
  openFailing_ = false;
  noteStats();
  logger::Infof("转存: 已打开 {}, 已转存{}条消息", store_->path().string(), messages_.load());
  return true;
}

void Forwarder::noteStats() {
  const Stats s = store_->stats();
  messages_.store(s.messages);
  bytes_.store(s.bytes);
  oldestMs_.store(s.oldestMs);
}

void Forwarder::noteDrops(const Dropped& d, bool fromAppend) {
  if (d.messages == 0) {
    // Only an append can tell that the limits hold again.
    if (fromAppend && dropRun_) {
      logger::Warnf("转存: 丢弃结束, 本轮共丢弃{}条最旧的消息", dropRunCount_);
      dropRun_ = false;
    }
    return;
  }
  dropped_ += d.messages;
  if (!dropRun_) {
    logger::Warnf("转存: 超过上限(maxBytes={}, maxAge={}s)或磁盘已满, 丢弃最旧的{}条消息 ({}字节)",
                  opts_.limits.maxBytes, opts_.limits.maxAge.count() / 1000, d.messages, d.bytes);
    dropRun_ = true;
    dropRunCount_ = 0;
  }
  dropRunCount_ += d.messages;
}

void Forwarder::noteKeepFailure(const core::Error& err, size_t n) {
  keepFailures_ += n;
  if (!writeFailing_.exchange(true)) logger::Errorf("{}; 采集和实时发送照常进行", err);
}

void Forwarder::writeLoop() {
  for (;;) {
    std::shared_ptr<Group> g;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !open_->messages.empty(); });
      if (open_->messages.empty()) return;  // stopping, nothing left to commit
      g = std::exchange(open_, std::make_shared<Group>());
    }
    core::Error err;
    {
      std::lock_guard lock(storeMu_);
      if (!ensureStore()) {
        err = openErr_ ? openErr_ : core::New("转存: 存储未打开");
      } else {
        auto r = store_->Append(g->messages, now());
        if (r) {
          noteDrops(*r, true);
        } else {
          err = r.error();
        }
        noteStats();
      }
    }
    if (err) {
      noteKeepFailure(err, g->messages.size());
    } else {
      kept_ += g->messages.size();
      if (writeFailing_.exchange(false)) logger::Infof("转存: 写入 {} 已恢复", opts_.dir.string());
    }
    {
      std::lock_guard lock(mu_);
      g->done = true;
      g->err = err;
      wake_ = true;
    }
    doneCv_.notify_all();
    cv_.notify_all();
  }
}

bool Forwarder::replaySlice(size_t n) {
  std::vector<Kept> batch;
  {
    std::lock_guard lock(storeMu_);
    if (!store_) return false;
    auto r = store_->Oldest(n);
    if (!r) {
      noteKeepFailure(r.error(), 0);
      return false;
    }
    batch = std::move(r).value();
    noteStats();
  }
  std::vector<int64_t> accepted;
  bool ok = true;
  for (const auto& k : batch) {
    std::function<void()> cancel;
    core::Context ctx = core::WithTimeout(core::Context::Background(), opts_.timeout, &cancel);
    core::CancelGuard guard(cancel);
    if (auto err = bus_->Publish(ctx, k.message.topic, k.message.payload)) {
      markDown(err);
      ok = false;
      break;
    }
    accepted.push_back(k.id);
  }
  if (!accepted.empty()) {
    std::lock_guard lock(storeMu_);
    // A failed removal sends these again later: at least once, never lost.
    if (auto err = store_->Remove(accepted)) noteKeepFailure(err, 0);
    noteStats();
    replayed_ += accepted.size();
  }
  if (ok && !batch.empty() && !up_.load()) {
    logger::Infof("转存: 消息队列已恢复接收");
    up_.store(true);
    downLogged_.store(false);
  }
  return ok && !batch.empty();
}

void Forwarder::replayLoop() {
  using Clock = std::chrono::steady_clock;
  const int64_t rate = std::max<int64_t>(1, opts_.replayRate);
  // Slices of a tenth of a second (longer below ten a second) keep the rate
  // smooth and the resend window after a restart small.
  const auto slice = rate >= 10 ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000 / rate);
  const auto perSlice = static_cast<size_t>(std::max<int64_t>(1, rate * slice.count() / 1000));
  bool replaying = false;
  uint64_t replayedAtStart = 0;
  auto nextExpire = Clock::now() + kExpireEvery;
  auto next = Clock::now();
  for (;;) {
    if (Clock::now() >= nextExpire) {
      nextExpire = Clock::now() + kExpireEvery;
      std::lock_guard lock(storeMu_);
      if (store_) {
        if (auto r = store_->Expire(now())) noteDrops(*r, false);
        noteStats();
      }
    }
    const bool have = messages_.load() > 0;
    if (have && up_.load()) {
      if (!replaying) {
        logger::Infof("转存: 开始补发已转存的{}条消息, 每秒最多{}条", messages_.load(), rate);
        replaying = true;
        replayedAtStart = replayed_.load();
      }
      replaySlice(perSlice);
      next = std::max(next + slice, Clock::now() - slice);
      std::unique_lock lock(mu_);
      if (cv_.wait_until(lock, next, [&] { return stopping_; })) return;
      continue;
    }
    if (replaying && !have) {
      logger::Infof("转存: 补发完成, 共补发{}条消息", replayed_.load() - replayedAtStart);
      replaying = false;
    }
    std::unique_lock lock(mu_);
    if (have) {
      lock.unlock();
      const bool sent = replaySlice(1);  // down: the oldest message probes the bus
      lock.lock();
      // Until the next probe, only the bus's own word that it is back counts.
      if (!sent && cv_.wait_for(lock, kProbeEvery, [&] { return stopping_ || up_.load(); }) && stopping_) return;
    } else if (cv_.wait_for(lock, kExpireEvery, [&] { return stopping_ || wake_; }) && stopping_) {
      return;
    }
    wake_ = false;
    next = Clock::now();
  }
}

}  // namespace forward
