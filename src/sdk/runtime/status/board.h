#pragma once
// The status page's model: per device what the counters of the metrics do not
// hold (address, period, last error with its advice, last poll time, polls of
// the last minute) and, while a page looks at the device, each tag's recent
// values. The driver feeds it; the diagnostics endpoint reads it.
//
// The poll pays for the tag values only while someone watches: a page asks
// for a device at least every few seconds, which moves the device's watch
// deadline; the poll checks it with one atomic load and records nothing once
// it has passed.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sdk/core/value.h"
#include "sdk/entity/json.h"
#include "sdk/runtime/metrics.h"

namespace runtime::status {

using SteadyClock = std::chrono::steady_clock;

// How long a device stays watched after a page last asked for it.
inline constexpr std::chrono::seconds kWatchWindow{10};
// Samples kept per tag for the sparkline.
inline constexpr size_t kHistory = 60;

// What the configuration says about a tag, fixed while the device is scheduled.
struct TagInfo {
  std::string id;
  std::string address;  // in the PLC's own notation (VW100, I0.3, T37)
  std::string type;
};

// What the configuration says about a device.
struct DeviceInfo {
  std::string table, device;
  std::string address;  // ip:port of the PLC
  int64_t intervalMs = 0;
  std::vector<TagInfo> tags;  // in the poll's order
};

// One tag's recent values.
struct TagSample {
  core::Value raw;                         // as decoded from the PLC's bytes
  core::Value published;                   // as the last point carried it on the bus
  std::string failure;                     // why the last poll got no value; empty when it did
  std::array<double, kHistory> history{};  // NaN where a poll had no number
  size_t next = 0;                         // slot of the next sample
  size_t count = 0;                        // samples held, up to kHistory
};

// A copy of one device's state, for the views.
struct DeviceView {
  DeviceInfo info;
  DeviceMetrics::Counters counters;
  double lastPollSeconds = 0;  // duration of the last successful poll
  uint64_t pollsLastMinute = 0;
  std::string error, advice;
  double errorAt = 0;           // unix seconds; 0: no error seen
  std::vector<TagSample> tags;  // empty unless watched
};

class DeviceStatus {
 public:
  DeviceStatus(DeviceInfo info, std::shared_ptr<DeviceMetrics> metrics);

  const DeviceInfo& Info() const { return info_; }

  // A successful poll (its read took `took`), at `now`.
  void PollSucceeded(SteadyClock::duration took, SteadyClock::time_point now);
  // A failure of the device's connection or read, with the operator's advice.
  void Failed(std::string error, std::string advice);

  // One atomic load: whether a page asked for the device within the window.
  bool Watched(SteadyClock::time_point now) const {
    return now.time_since_epoch().count() < watchUntil_.load(std::memory_order_relaxed);
  }
  void Watch(SteadyClock::time_point now);

  // The tag values of one poll, recorded while watched. Holds the samples'
  // lock for the poll's loop; Tag(i) matches DeviceInfo::tags[i].
  class Recorder {
   public:
    explicit Recorder(DeviceStatus& s);
    void Value(size_t tag, const core::Value& raw);
    void Failure(size_t tag, const std::string& why);

   private:
    void push(TagSample& t, double v);
    std::unique_lock<std::mutex> lock_;
    std::vector<TagSample>& tags_;
  };
  // The published values of a point, in ascending key order.
  void Published(std::span<const entity::KeyedValue> fields);

  DeviceView View(SteadyClock::time_point now) const;

 private:
  const DeviceInfo info_;
  const std::shared_ptr<DeviceMetrics> metrics_;
  std::atomic<int64_t> lastPollNs_{0};
  std::atomic<int64_t> watchUntil_{0};
  // Set when a watch begins after a lapse: the samples start over rather
  // than join values from before the gap.
  std::atomic<bool> fresh_{false};
  // Successful polls per second of the last minute: slot = second % 60. One
  // poll of a device runs at a time, so each slot has a single writer.
  std::array<std::atomic<int64_t>, 60> minuteStamp_{};
  std::array<std::atomic<uint32_t>, 60> minuteCount_{};
  mutable std::mutex errorMu_;
  std::string error_, advice_;
  double errorAt_ = 0;
  mutable std::mutex samplesMu_;
  std::vector<TagSample> samples_;  // sized on the first watched poll
};

// Every scheduled device, by table and id.
class Board {
 public:
  // Registers a scheduled device (replacing an earlier entry of the same key).
  std::shared_ptr<DeviceStatus> Register(DeviceInfo info, std::shared_ptr<DeviceMetrics> metrics);
  // Drops every device not in `live` (table, device).
  void Retain(const std::vector<std::pair<std::string, std::string>>& live);

  std::vector<std::shared_ptr<const DeviceStatus>> Devices() const;
  // Marks the device watched and returns it; null when unknown.
  std::shared_ptr<DeviceStatus> Watch(const std::string& table, const std::string& device, SteadyClock::time_point now);
  // True while any device is watched; one atomic load.
  bool AnyWatched(SteadyClock::time_point now) const {
    return now.time_since_epoch().count() < anyWatchUntil_.load(std::memory_order_relaxed);
  }
  // Hands a published point's fields to its device when watched.
  void Published(const std::string& table, const std::string& device, std::span<const entity::KeyedValue> fields,
                 SteadyClock::time_point now);

 private:
  mutable std::mutex mu_;  // taken when scheduling and by the page, never per poll
  std::map<std::pair<std::string, std::string>, std::shared_ptr<DeviceStatus>> devices_;
  std::atomic<int64_t> anyWatchUntil_{0};
};

}  // namespace runtime::status
