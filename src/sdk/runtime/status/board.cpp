/*
 * Collects what polls report about each device and hands copies to the page. A page request moves
 * a watch deadline; while it lies ahead, a Recorder stores a poll's raw values, Published adds the
 * values sent on the bus, and View copies both out. Deadlines and poll counts are atomics, while
 * the last error and the samples have a mutex each, so a reader copying samples does not hold up
 * an error report. Board's own mutex covers just the map: entries are shared pointers, copied out
 * under the lock and used after it is released.
 */
#include "sdk/runtime/status/board.h"

#include <algorithm>

#include <cmath>
#include <limits>
#include <set>
#include <variant>

namespace runtime::status {
namespace {

// NaN compares unequal even to itself, so a gap has to be detected with isnan, not with ==.
constexpr double kNoNumber = std::numeric_limits<double>::quiet_NaN();

// Wall clock time, because errorAt leaves the process as unix seconds; the steady clock used
// elsewhere here has no defined epoch.
double unixNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Whole seconds of the steady clock, so setting the system time neither empties nor doubles the
// per-minute slots.
int64_t secondOf(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A sparkline point: numbers and bits; anything else leaves a gap.
double numberOf(const core::Value& v) {
  return std::visit(
      [](const auto& x) -> double {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x ? 1 : 0;
        } else if constexpr (std::is_arithmetic_v<T>) {
          // A 64-bit integer beyond 2^53 would be rounded here. That touches only the history,
          // since the sample keeps the raw value itself.
          return static_cast<double>(x);
        } else {
          return kNoNumber;
        }
      },
      v.variant());
}

}  // namespace

// A null `metrics` is replaced by fresh counters, so View can read them without a check.
DeviceStatus::DeviceStatus(DeviceInfo info, std::shared_ptr<DeviceMetrics> metrics)
    : info_(std::move(info)), metrics_(metrics ? std::move(metrics) : std::make_shared<DeviceMetrics>()) {}

void DeviceStatus::PollSucceeded(SteadyClock::duration took, SteadyClock::time_point now) {
  lastPollNs_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count(), std::memory_order_relaxed);
  const int64_t sec = secondOf(now);
  const size_t slot = static_cast<size_t>(sec % 60);
  // A slot is reused every 60 seconds and its stamp tells whose count it holds. At second 125 the
  // slot is 5; if it still carries stamp 65, the old count is dropped before this poll is added.
  // Several polls within one second find their own stamp and just add up.
  if (minuteStamp_[slot].load(std::memory_order_relaxed) != sec) {
    minuteCount_[slot].store(0, std::memory_order_relaxed);
    minuteStamp_[slot].store(sec, std::memory_order_relaxed);
  }
  minuteCount_[slot].fetch_add(1, std::memory_order_relaxed);
}

void DeviceStatus::Failed(std::string error, std::string advice) {
  const double at = unixNow();
  // Text, advice and time change under one lock, so View can't pair one error with another's time.
  // A later successful poll doesn't clear them: the page shows the last error along with its age.
  std::lock_guard lock(errorMu_);
  error_ = std::move(error);
  advice_ = std::move(advice);
  errorAt_ = at;
}

void DeviceStatus::Watch(SteadyClock::time_point now) {
  // The exchange yields the previous deadline. Asked at 100 s, the deadline is 110; asking again
  // at 105 moves it to 115 and the samples run on; asking next at 120 finds it passed and requests
  // a fresh start. The first request finds the initial 0. The samples themselves are reset by the
  // next Recorder, under their lock.
  const int64_t before = watchUntil_.exchange((now + kWatchWindow).time_since_epoch().count());
  if (before <= now.time_since_epoch().count()) fresh_.store(true);
}

DeviceStatus::Recorder::Recorder(DeviceStatus& s) : lock_(s.samplesMu_), tags_(s.samples_) {
  // The exchange comes first so that the flag is consumed even when the size differs as well;
  // otherwise the next poll would wipe the samples again.
  if (s.fresh_.exchange(false) || tags_.size() != s.info_.tags.size()) {
    tags_.assign(s.info_.tags.size(), TagSample{});
    // A new TagSample has a history of zeros, which would read as real values; NaN makes unwritten
    // slots gaps.
    for (auto& t : tags_) t.history.fill(kNoNumber);
  }
}

void DeviceStatus::Recorder::push(TagSample& t, double v) {
  t.history[t.next] = v;
  // A ring: after slot 59 comes slot 0, which then holds the oldest sample. Until `count` reaches
  // 60 the oldest is slot 0; from then on it is slot `next`.
  t.next = (t.next + 1) % kHistory;
  if (t.count < kHistory) ++t.count;
}

void DeviceStatus::Recorder::Value(size_t tag, const core::Value& raw) {
  if (tag >= tags_.size()) return;
  TagSample& t = tags_[tag];
  t.raw = raw;
  // A sample holds either a raw value or a failure: this clears the one, and Failure resets the
  // other.
  t.failure.clear();
  push(t, numberOf(raw));
}

void DeviceStatus::Recorder::Failure(size_t tag, const std::string& why) {
  if (tag >= tags_.size()) return;
  TagSample& t = tags_[tag];
  t.raw = core::Value();
  t.failure = why;
  // A failed poll still takes a slot, so positions in the history stand for polls and the line
  // shows a break.
  push(t, kNoNumber);
}

void DeviceStatus::Published(std::span<const entity::KeyedValue> fields) {
  std::lock_guard lock(samplesMu_);
  if (samples_.size() != info_.tags.size()) return;  // no watched poll yet
  for (size_t i = 0; i < samples_.size(); ++i) {
    const std::string_view id = info_.tags[i].id;
    // The search relies on the ascending key order of `fields`. It lands on the first key not
    // below the id, so looking for "b" among "a" and "c" finds "c"; hence the equality test. A tag
    // missing from the point keeps its earlier published value.
    auto it = std::lower_bound(fields.begin(), fields.end(), id,
                               [](const entity::KeyedValue& f, std::string_view key) { return f.Key < key; });
    if (it != fields.end() && it->Key == id) samples_[i].published = it->Value;
  }
}

// The parts are read one after another, each under its own protection, so a poll running meanwhile
// may show in some of them and not in others.
DeviceView DeviceStatus::View(SteadyClock::time_point now) const {
  DeviceView v;
  v.info = info_;
  v.counters = metrics_->Read();
  v.lastPollSeconds = static_cast<double>(lastPollNs_.load(std::memory_order_relaxed)) / 1e9;
  const int64_t sec = secondOf(now);
  for (size_t i = 0; i < minuteStamp_.size(); ++i) {
    const int64_t stamp = minuteStamp_[i].load(std::memory_order_relaxed);
    // At second 125 the stamps 66 to 125 count. A slot no poll has refreshed keeps its old stamp
    // and is skipped, and the upper bound leaves out a poll stamped after the caller took `now`.
    if (stamp > sec - 60 && stamp <= sec) v.pollsLastMinute += minuteCount_[i].load(std::memory_order_relaxed);
  }
  {
    std::lock_guard lock(errorMu_);
    v.error = error_;
    v.advice = advice_;
    v.errorAt = errorAt_;
  }
  // The overview calls View for every device, so samples, the large part, are copied only for
  // those being watched.
  if (Watched(now)) {
    std::lock_guard lock(samplesMu_);
    v.tags = samples_;
  }
  return v;
}

std::shared_ptr<DeviceStatus> Board::Register(DeviceInfo info, std::shared_ptr<DeviceMetrics> metrics) {
  // The key is copied out before `info` is moved into the status object.
  std::pair<std::string, std::string> key{info.table, info.device};
  auto s = std::make_shared<DeviceStatus>(std::move(info), std::move(metrics));
  std::lock_guard lock(mu_);
  // Replacing an entry doesn't end the old object while someone still holds its pointer, but the
  // page no longer finds it.
  devices_[std::move(key)] = s;
  return s;
}

void Board::Retain(const std::vector<std::pair<std::string, std::string>>& live) {
  // Built before the lock is taken, to keep the lock short. An empty `live` drops every device.
  std::set<std::pair<std::string, std::string>> keep(live.begin(), live.end());
  std::lock_guard lock(mu_);
  std::erase_if(devices_, [&](const auto& entry) { return !keep.count(entry.first); });
}

std::vector<std::shared_ptr<const DeviceStatus>> Board::Devices() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<const DeviceStatus>> out;
  out.reserve(devices_.size());
  for (const auto& [key, d] : devices_) out.push_back(d);
  return out;
}

std::shared_ptr<DeviceStatus> Board::Watch(const std::string& table, const std::string& device,
                                           SteadyClock::time_point now) {
  std::shared_ptr<DeviceStatus> d;
  {
    std::lock_guard lock(mu_);
    auto it = devices_.find({table, device});
    // An unknown name returns before any deadline moves, so such requests don't make polls record
    // or publications search the map.
    if (it == devices_.end()) return nullptr;
    d = it->second;
  }
  d->Watch(now);
  anyWatchUntil_.store((now + kWatchWindow).time_since_epoch().count(), std::memory_order_relaxed);
  return d;
}

void Board::Published(const std::string& table, const std::string& device,
                      std::span<const entity::KeyedValue> fields, SteadyClock::time_point now) {
  // With no page open, a publication ends at this one load. While some device is watched, others
  // pass this test, cost a map lookup and stop at their own Watched check below.
  if (!AnyWatched(now)) return;
  std::shared_ptr<DeviceStatus> d;
  {
    std::lock_guard lock(mu_);
    auto it = devices_.find({table, device});
    if (it == devices_.end()) return;
    d = it->second;
  }
  if (d->Watched(now)) d->Published(fields);
}

}  // namespace runtime::status
