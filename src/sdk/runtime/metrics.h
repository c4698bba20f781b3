#pragma once
// The driver's metrics: per device, bus, link, process and build. Owned by the
// runtime object and reached by the driver through App::GetMetrics. Scrapes
// render the Prometheus text format (0.0.4).
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sdk/runtime/buffer_metrics.h"
#include "sdk/runtime/metric_primitives.h"

namespace prometheus {
class Registry;
}  // namespace prometheus

namespace runtime {

using Duration = std::chrono::steady_clock::duration;

// One device's series. The driver resolves the handle once when it schedules
// the device; every call below only touches atomics.
class DeviceMetrics {
 public:
  DeviceMetrics() = default;
  DeviceMetrics(std::string table, std::string device) : table_(std::move(table)), device_(std::move(device)) {}

  // A read of the device's tags that came back, with the S7 requests it took.
  void ReadSucceeded(Duration took, uint64_t requests);
  // A read that failed (the connection is dropped afterwards).
  void ReadFailed(Duration took);
  // A read that came back with every tag refused: the poll failed, the
  // connection stays.
  void ReadRefused(Duration took, uint64_t requests);
  // A period without a connection; `reconnected` when this period's attempt
  // brought the connection back.
  void NoConnection(bool reconnected);
  // Tags that made it into the point, and tags left out (refused by the PLC
  // or not decodable).
  void Tags(uint64_t read, uint64_t refused);
  void ConnectionUp(bool up) { up_.Set(up ? 1 : 0); }

  const std::string& table() const { return table_; }
  const std::string& device() const { return device_; }

  // The series' current values, as a scrape reads them.
  struct Counters {
    uint64_t succeeded = 0, failed = 0, tagsRead = 0, tagsRefused = 0, reconnects = 0;
    double lastRequests = 0;
    bool up = false;
    double lastSuccess = 0;  // unix seconds; 0: none yet
  };
  Counters Read() const;

 private:
  friend class Metrics;
  std::string table_, device_;
  DurationHistogram pollDuration_;
  AtomicCounter succeeded_, failed_, requests_, tagsRead_, tagsRefused_, reconnects_;
  AtomicGauge lastRequests_, up_, lastSuccess_;
};

// What a bus message carries; decides the `kind` label.
enum class BusKind { Points, Warnings, Logs };

class BusMetrics {
 public:
  // Kind from the first topic segment: data, warning..., logs.
  static BusKind KindOf(const std::vector<std::string>& topic);
  void Published(BusKind kind, Duration took, bool ok);
  // The bus's connection events.
  void Connected(bool up) { connected_.Set(up ? 1 : 0); }
  // Where the producer's own view comes from: why it cannot deliver, empty
  // while it can. Asked at every scrape and readiness check.
  void SetDeliverySource(std::function<std::string()> source);
  // Connected and delivering.
  bool IsConnected() const { return Problem().empty(); }
  // Empty when up, else "bus down" or "bus cannot deliver: <why>".
  std::string Problem() const;
  // Published and failed messages over every kind.
  struct Totals {
    uint64_t published = 0, failed = 0;
  };
  Totals Read() const;

 private:
  friend class Metrics;
  struct PerKind {
    AtomicCounter published, failed;
    DurationHistogram latency;
  };
  std::array<PerKind, 3> kinds_;
  AtomicGauge connected_;
  mutable std::mutex sourceMu_;
  std::function<std::string()> delivery_;
};

// The link's streams, in the order of the label values.
enum class LinkStream { Schema, Start, Run, WriteTag, BatchRun, Debug, HttpProxy };

class LinkMetrics {
 public:
  void HealthCheckFailed() {
    healthFailures_.Add();
    lastHealth_.Set(-nowUnix());
  }
  void HealthCheckPassed() { lastHealth_.Set(nowUnix()); }
  void Served(LinkStream stream) { served_[static_cast<size_t>(stream)].Add(); }
  // Run and write-tag requests: duration until the reply was ready.
  void Answered(LinkStream stream, Duration took, bool ok);
  // Where the open-stream count comes from while a link exists; null when
  // none does.
  void SetStreamSource(std::function<int()> source);
  int StreamsOpen() const;

  struct Snapshot {
    int streamsOpen = 0;
    std::array<uint64_t, 7> served{};  // by LinkStream
    uint64_t healthFailures = 0;
    double lastHealthCheck = 0;  // unix seconds; 0: none yet
    bool lastHealthOk = false;
  };
  Snapshot Read() const;
  // The label value of a stream ("schema", "writeTag" ...).
  static const char* StreamName(LinkStream stream);

 private:
  friend class Metrics;
  static double nowUnix();
  AtomicCounter healthFailures_;
  AtomicGauge lastHealth_;  // unix time of the last check, negative when it failed
  std::array<AtomicCounter, 7> served_;
  // [run|writeTag][ok|error]
  std::array<std::array<DurationHistogram, 2>, 2> answered_;
  mutable std::mutex sourceMu_;
  std::function<int()> streams_;
};

class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The registered handle of a device, created on first use.
  std::shared_ptr<DeviceMetrics> Device(const std::string& table, const std::string& device);
  // Drops the series of every device not in `live` (table, device).
  void RetainDevices(const std::vector<std::pair<std::string, std::string>>& live);

  BusMetrics& Bus() { return bus_; }
  LinkMetrics& Link() { return link_; }
  BufferMetrics& Buffer() { return buffer_; }
  void SetVersion(const std::string& version);
  // As given to SetVersion; empty before.
  std::string Version() const;

  // Every family in the text format.
  std::string Serialize() const;
  // Names of every family the driver declares (histograms without suffixes).
  static std::vector<std::string> FamilyNames();

 private:
  mutable std::mutex devicesMu_;  // taken when scheduling and scraping, never per poll
  std::map<std::pair<std::string, std::string>, std::shared_ptr<DeviceMetrics>> devices_;
  BusMetrics bus_;
  LinkMetrics link_;
  BufferMetrics buffer_;
  std::shared_ptr<prometheus::Registry> registry_;  // build info
  mutable std::mutex versionMu_;
  bool versionSet_ = false;
  std::string version_;
};

}  // namespace runtime
