#include "sdk/forward/forwarder.h"

#include "sdk/logger/logger.h"

namespace forward {
namespace {

// How often a store that cannot be opened is tried again, and how often the
// bus is probed with the oldest kept message while it is down.
constexpr auto kReopenEvery = std::chrono::seconds(10);
constexpr auto kProbeEvery = std::chrono::seconds(1);
// A publisher waits this long at most for the commit that holds its message.
constexpr auto kCommitWait = std::chrono::seconds(30);
// A failed removal of replayed messages is tried again after this, doubling
// up to the longest.
constexpr auto kRemoveRetryFirst = std::chrono::seconds(1);
constexpr auto kRemoveRetryLongest = std::chrono::seconds(30);
// Reports of a replay slice are awaited this long beyond the bus time-out.
constexpr auto kReportGrace = std::chrono::seconds(5);

// The reports of one replay slice; shared with the bus, whose reports may
// come after the replayer stopped waiting.
struct SliceReports {
  std::mutex mu;
  std::condition_variable cv;
  size_t pending = 0;
  std::vector<bool> accepted;
  core::Error firstErr;
};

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
    stopRequested_.store(true);
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
  if (replayer_.joinable()) replayer_.join();
  std::lock_guard lock(storeMu_);
  if (store_) noteDrops();
  endDropRun();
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
  droppedSeen_ = store_->droppedTotal();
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

bool Forwarder::noteDrops() {
  const Dropped total = store_->droppedTotal();
  const Dropped d{total.messages - droppedSeen_.messages, total.bytes - droppedSeen_.bytes};
  droppedSeen_ = total;
  if (d.messages == 0) return false;
  dropped_ += d.messages;
  droppedSinceExpire_ = true;
  if (!dropRun_) {
    // The bound in force: lower than configured on a small or full disk.
    logger::Warnf("转存: 超过上限(maxBytes={}, maxAge={}s)或磁盘已满, 丢弃最旧的{}条消息 ({}字节)", store_->maxBytes(),
                  opts_.limits.maxAge.count() / 1000, d.messages, d.bytes);
    dropRun_ = true;
    dropRunCount_ = 0;
  }
  dropRunCount_ += d.messages;
  return true;
}

void Forwarder::endDropRun() {
  if (!dropRun_) return;
  logger::Warnf("转存: 丢弃结束, 本轮共丢弃{}条最旧的消息", dropRunCount_);
  dropRun_ = false;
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
        // An append that kept its batch without dropping shows the limits
        // hold again.
        if (!noteDrops() && r) endDropRun();
        if (!r) err = r.error();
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

bool Forwarder::waitStop(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, until, [&] { return stopping_; });
}

Forwarder::SliceResult Forwarder::replaySlice(size_t n) {
  SliceResult res;
  std::vector<Kept> batch;
  {
    std::lock_guard lock(storeMu_);
    if (!store_) return res;
    auto r = store_->Oldest(n);
    if (!r) {
      noteKeepFailure(r.error(), 0);
      return res;
    }
    batch = std::move(r).value();
    noteStats();
  }
  res.read = batch.size();
  if (batch.empty()) return res;
  // All of the slice goes out before any report is awaited; a refusal stops
  // the sends after it.
  auto reports = std::make_shared<SliceReports>();
  reports->accepted.assign(batch.size(), false);
  for (size_t i = 0; i < batch.size(); ++i) {
    {
      std::lock_guard lock(reports->mu);
      if (reports->firstErr) break;
      ++reports->pending;
    }
    std::function<void()> cancel;
    core::Context ctx = core::WithTimeout(core::Context::Background(), opts_.timeout, &cancel);
    core::CancelGuard guard(cancel);
    bus_->PublishInBackground(ctx, batch[i].message.topic, batch[i].message.payload,
                              [reports, i](const core::Error& err) {
                                {
                                  std::lock_guard lock(reports->mu);
                                  --reports->pending;
                                  if (err) {
                                    if (!reports->firstErr) reports->firstErr = err;
                                  } else {
                                    reports->accepted[i] = true;
                                  }
                                }
                                reports->cv.notify_all();
                              });
  }
  std::vector<int64_t> accepted;
  {
    // Every report comes within the bus time-out; a stop does not wait for
    // them, and what is not reported by then stays kept.
    const auto until = std::chrono::steady_clock::now() + opts_.timeout + kReportGrace;
    std::unique_lock lock(reports->mu);
    while (reports->pending > 0 && !stopRequested_.load() && std::chrono::steady_clock::now() < until) {
      reports->cv.wait_for(lock, std::chrono::milliseconds(100));
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      if (reports->accepted[i]) accepted.push_back(batch[i].id);
    }
    if (reports->firstErr || reports->pending > 0) res.failed = true;
    core::Error err = reports->firstErr;
    if (!err && reports->pending > 0 && !stopRequested_.load()) {
      err = core::Errorf("转存: {}条补发的消息超时未确认", reports->pending);
    }
    lock.unlock();
    if (err) markDown(err);
  }
  res.accepted = accepted.size();
  removeAccepted(std::move(accepted));
  if (!res.failed && !up_.load()) {
    logger::Infof("转存: 消息队列已恢复接收");
    up_.store(true);
    downLogged_.store(false);
  }
  return res;
}

void Forwarder::removeAccepted(std::vector<int64_t> ids) {
  if (ids.empty()) return;
  std::lock_guard lock(storeMu_);
  if (auto err = store_->Remove(ids)) {
    // Sending them again would only repeat what the bus has: the replay
    // waits until they can be removed.
    if (unremoved_.empty()) {
      logger::Errorf("{}; 暂停补发, 稍后重试删除已补发的{}条消息", err, ids.size());
      removeBackoff_ = kRemoveRetryFirst;
    } else {
      removeBackoff_ = std::min<std::chrono::steady_clock::duration>(removeBackoff_ * 2, kRemoveRetryLongest);
    }
    removeRetryAt_ = std::chrono::steady_clock::now() + removeBackoff_;
    unremoved_ = std::move(ids);
    noteStats();
    return;
  }
  if (!unremoved_.empty()) logger::Infof("转存: 删除已恢复, 继续补发");
  replayed_ += ids.size();
  unremoved_.clear();
  noteStats();
  // The store shrinks: a run of drops is over.
  noteDrops();
  endDropRun();
}

void Forwarder::replayLoop() {
  using Clock = std::chrono::steady_clock;
  const int64_t rate = std::max<int64_t>(1, opts_.replayRate);
  // Slices of a tenth of a second (longer below ten a second) keep the rate
  // smooth and the resend window after a restart small.
  const auto slice = rate >= 10 ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000 / rate);
  const auto perSlice = std::min(kMaxSlice, static_cast<size_t>(std::max<int64_t>(1, rate * slice.count() / 1000)));
  const auto perMessage = std::chrono::nanoseconds(std::chrono::seconds(1)) / rate;
  bool replaying = false;
  uint64_t replayedAtStart = 0;
  auto nextExpire = Clock::now() + opts_.expireEvery;
  auto next = Clock::now();
  for (;;) {
    if (Clock::now() >= nextExpire) {
      nextExpire = Clock::now() + opts_.expireEvery;
      std::lock_guard lock(storeMu_);
      if (store_) {
        (void)store_->Expire(now());
        noteDrops();
        // A whole period without a drop: the run is over.
        if (!droppedSinceExpire_) endDropRun();
        droppedSinceExpire_ = false;
        noteStats();
      }
    }
    if (!unremoved_.empty()) {
      // Accepted but still kept: only their removal may go on.
      if (Clock::now() >= removeRetryAt_) removeAccepted(unremoved_);
      if (!unremoved_.empty()) {
        if (waitStop(std::min(removeRetryAt_, nextExpire))) return;
        continue;
      }
      next = Clock::now();
    }
    const bool have = messages_.load() > 0;
    if (have && up_.load()) {
      if (!replaying) {
        logger::Infof("转存: 开始补发已转存的{}条消息, 每秒最多{}条", messages_.load(), rate);
        replaying = true;
        replayedAtStart = replayed_.load();
      }
      const SliceResult r = replaySlice(perSlice);
      // The rate counts what went out; after a stall at most one slice is
      // made up. Nothing read (a store that fails to read) waits a slice.
      const auto spent = r.read > 0 ? perMessage * static_cast<int64_t>(r.read) : slice;
      next = std::max(next + spent, Clock::now() - slice);
      if (waitStop(next)) return;
      continue;
    }
    if (replaying && !have) {
      logger::Infof("转存: 补发完成, 共补发{}条消息", replayed_.load() - replayedAtStart);
      replaying = false;
    }
    std::unique_lock lock(mu_);
    if (have) {
      lock.unlock();
      // Down: the oldest message probes the bus.
      const SliceResult r = replaySlice(1);
      const bool sent = !r.failed && r.accepted > 0;
      lock.lock();
      // Until the next probe, only the bus's own word that it is back counts.
      if (!sent && cv_.wait_for(lock, kProbeEvery, [&] { return stopping_ || up_.load(); }) && stopping_) return;
    } else if (cv_.wait_for(lock, std::min<Clock::duration>(opts_.expireEvery, nextExpire - Clock::now()),
                            [&] { return stopping_ || wake_; }) &&
               stopping_) {
      return;
    }
    wake_ = false;
    next = Clock::now();
  }
}

}  // namespace forward
