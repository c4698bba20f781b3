/*
 * Collects what polls, bus publications and link requests report and renders it as one Prometheus
 * text page. The recording methods update atomics, so a poll takes no lock to report; Serialize
 * reads those values at scrape time and copies them into the library's records. The device map is
 * the shared state between pollers and the scrape and is guarded by its own mutex. The open stream
 * count and the bus delivery state are not stored but asked for through callbacks that have to be
 * set beforehand. Gauges built by the library itself, such as the version, live in the registry
 * and are appended at the end.
 */
#include "sdk/runtime/metrics.h"

#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <chrono>
#include <set>

#include "sdk/runtime/process_metrics.h"

namespace runtime {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Uses the wall clock because the value is exported as Unix time; a steady clock has no fixed
// epoch.
double nowSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Indexed by the numeric value of BusKind, so the order here must follow the enum; a swap would
// silently publish one kind's numbers under another's label.
constexpr const char* kKindNames[] = {"points", "warnings", "logs"};
// Indexed by the numeric value of LinkStream, under the same ordering rule as the kinds.
constexpr const char* kStreamNames[] = {"schema", "start", "run", "writeTag", "batchRun", "debug", "httpProxy"};
// Position 0 is success, matching the `ok ? 0 : 1` index in LinkMetrics::Answered.
constexpr const char* kOutcomeNames[] = {"ok", "error"};

// One family name with its help and type, declared once so that the scrape
// and the list of names cannot drift apart.
struct Declared {
  const char* name;
  const char* help;
  MetricType type;
};

constexpr Declared kPollDuration{"s7_driver_poll_duration_seconds",
                                 "Time from the start of a poll until its read came back.", MetricType::Histogram};
constexpr Declared kPollsSucceeded{"s7_driver_polls_succeeded_total", "Polls whose read came back.",
                                   MetricType::Counter};
constexpr Declared kPollsFailed{"s7_driver_polls_failed_total",
                                "Polls that failed: the read failed or there was no connection.", MetricType::Counter};
constexpr Declared kRequests{"s7_driver_s7_requests_total", "S7 read requests sent by polls.", MetricType::Counter};
constexpr Declared kPollRequests{"s7_driver_poll_s7_requests", "S7 read requests of the last successful poll.",
                                 MetricType::Gauge};
constexpr Declared kTagsRead{"s7_driver_tags_read_total", "Tag values read and published.", MetricType::Counter};
constexpr Declared kTagsRefused{"s7_driver_tags_refused_total",
                                "Tags left out of a point: refused by the PLC or not decodable.", MetricType::Counter};
constexpr Declared kReconnects{"s7_driver_reconnects_total", "Connections brought back by a poll.",
                               MetricType::Counter};
constexpr Declared kUp{"s7_driver_connection_up", "1 while the device's PLC connection is open.", MetricType::Gauge};
constexpr Declared kLastSuccess{"s7_driver_last_successful_poll_timestamp_seconds",
                                "Unix time of the device's last successful poll.", MetricType::Gauge};
constexpr Declared kBusPublished{"s7_driver_bus_publications_total", "Messages published on the bus.",
                                 MetricType::Counter};
constexpr Declared kBusFailed{"s7_driver_bus_publication_failures_total", "Bus publications that failed.",
                              MetricType::Counter};
constexpr Declared kBusLatency{"s7_driver_bus_publish_duration_seconds", "Time one bus publication took.",
                               MetricType::Histogram};
constexpr Declared kBusConnected{"s7_driver_bus_connected", "1 while the bus client is connected and can deliver.",
                                 MetricType::Gauge};
constexpr Declared kStreamsOpen{"s7_driver_link_streams_open", "Request streams open to the driver manager.",
                                MetricType::Gauge};
constexpr Declared kHealthFailures{"s7_driver_link_health_check_failures_total",
                                   "Health checks of the link that failed.", MetricType::Counter};
constexpr Declared kServed{"s7_driver_link_requests_total", "Requests received from the driver manager per stream.",
                           MetricType::Counter};
constexpr Declared kAnswered{"s7_driver_link_request_duration_seconds",
                             "Time from a run or write-tag request until its reply was ready.", MetricType::Histogram};
constexpr Declared kBuildInfo{"s7_driver_build_info", "The driver's version; always 1.", MetricType::Gauge};

// Read by FamilyNames only. Serialize uses the constants above directly, so a new family has to be
// added in both places or it is exported without being listed.
constexpr Declared kDeclared[] = {kPollDuration,   kPollsSucceeded, kPollsFailed, kRequests,     kPollRequests,
                                  kTagsRead,       kTagsRefused,    kReconnects,  kUp,           kLastSuccess,
                                  kBusPublished,   kBusFailed,      kBusLatency,  kBusConnected, kStreamsOpen,
                                  kHealthFailures, kServed,         kAnswered,    kBuildInfo};
// Kept by hand: Serialize takes the process families from ProcessCollector, while FamilyNames
// reports these strings.
constexpr const char* kProcessNames[] = {"process_cpu_seconds_total",
                                         "process_resident_memory_bytes",
                                         "process_virtual_memory_bytes",
                                         "process_threads",
                                         "process_start_time_seconds",
                                         "process_open_fds",
                                         "process_max_fds"};

MetricFamily family(const Declared& d) { return MetricFamily{d.name, d.help, d.type, {}}; }

ClientMetric labelled(std::vector<ClientMetric::Label> labels) {
  ClientMetric m;
  m.label = std::move(labels);
  return m;
}

// A ClientMetric has a separate slot for each metric type, and the serializer writes the one that
// the family's type selects. The helper used must therefore match the declared type, or the sample
// shows the untouched slot's default.
void addCounter(MetricFamily& f, std::vector<ClientMetric::Label> labels, uint64_t v) {
  auto m = labelled(std::move(labels));
  // The library stores doubles, so counts are exact up to 2^53 and rounded beyond that.
  m.counter.value = static_cast<double>(v);
  f.metric.push_back(std::move(m));
}

void addGauge(MetricFamily& f, std::vector<ClientMetric::Label> labels, double v) {
  auto m = labelled(std::move(labels));
  m.gauge.value = v;
  f.metric.push_back(std::move(m));
}

void addHistogram(MetricFamily& f, std::vector<ClientMetric::Label> labels, const DurationHistogram& h) {
  auto m = labelled(std::move(labels));
  // Snapshot makes the buckets cumulative. An observation of 30 ms is stored once, under the bound
  // 0.05, and is then counted in that bucket and each larger one up to +Inf.
  m.histogram = h.Snapshot();
  f.metric.push_back(std::move(m));
}

}  // namespace

// Each value is a separate atomic, so a scrape running at the same time can see the new success
// count next to the old timestamp. Only this method moves lastSuccess_.
void DeviceMetrics::ReadSucceeded(Duration took, uint64_t requests) {
  pollDuration_.Observe(took);
  succeeded_.Add();
  requests_.Add(requests);
  lastRequests_.Set(static_cast<double>(requests));
  up_.Set(1);
  lastSuccess_.Set(nowSeconds());
}

// Takes no request count, so the request figures keep their values. lastSuccess_ stays as well,
// which lets the age of the last good poll grow during an outage.
void DeviceMetrics::ReadFailed(Duration took) {
  pollDuration_.Observe(took);
  failed_.Add();
  up_.Set(0);
}

// The poll failed but the connection is still usable: the requests count as sent and the device
// stays up, unlike in ReadFailed.
void DeviceMetrics::ReadRefused(Duration took, uint64_t requests) {
  pollDuration_.Observe(took);
  failed_.Add();
  requests_.Add(requests);
  lastRequests_.Set(static_cast<double>(requests));
  up_.Set(1);
}

// Counts a failed poll even when the reconnect worked, because no read took place. Nothing is
// timed either: 10 successes, 2 failed reads and 3 calls here give 5 failures but only 12
// observations in the histogram.
void DeviceMetrics::NoConnection(bool reconnected) {
  failed_.Add();
  if (reconnected) reconnects_.Add();
  up_.Set(reconnected ? 1 : 0);
}

void DeviceMetrics::Tags(uint64_t read, uint64_t refused) {
  tagsRead_.Add(read);
  tagsRefused_.Add(refused);
}

DeviceMetrics::Counters DeviceMetrics::Read() const {
  Counters c;
  c.succeeded = succeeded_.Get();
  c.failed = failed_.Get();
  c.tagsRead = tagsRead_.Get();
  c.tagsRefused = tagsRefused_.Get();
  c.reconnects = reconnects_.Get();
  c.lastRequests = lastRequests_.Get();
  c.up = up_.Get() != 0;
  c.lastSuccess = lastSuccess_.Get();
  return c;
}

BusKind BusMetrics::KindOf(const std::vector<std::string>& topic) {
  // Needed before front(), which is undefined on an empty vector.
  if (topic.empty()) return BusKind::Points;
  const std::string& head = topic.front();
  if (head == "logs") return BusKind::Logs;
  // rfind with position 0 is a prefix test, so a first segment "warningX" counts as a warning.
  // "logs" above must match exactly; "logsX" falls through to Points.
  if (head.rfind("warning", 0) == 0) return BusKind::Warnings;
  return BusKind::Points;
}

// Counts each call as published, failed or not: five calls with one failure give published 5 and
// failed 1, so deliveries are the difference.
void BusMetrics::Published(BusKind kind, Duration took, bool ok) {
  auto& k = kinds_[static_cast<size_t>(kind)];
  k.published.Add();
  if (!ok) k.failed.Add();
  k.latency.Observe(took);
}

void BusMetrics::SetDeliverySource(std::function<std::string()> source) {
  std::lock_guard lock(sourceMu_);
  delivery_ = std::move(source);
}

// An empty text means no problem. The source runs with sourceMu_ held, so it must not call back
// into this method or SetDeliverySource, and a slow one delays both.
std::string BusMetrics::Problem() const {
  if (connected_.Get() == 0) return "bus down";
  std::lock_guard lock(sourceMu_);
  std::string why = delivery_ ? delivery_() : std::string();
  return why.empty() ? why : "bus cannot deliver: " + why;
}

BusMetrics::Totals BusMetrics::Read() const {
  Totals t;
  for (const auto& k : kinds_) {
    t.published += k.published.Get();
    t.failed += k.failed.Get();
  }
  return t;
}

double LinkMetrics::nowUnix() { return nowSeconds(); }

const char* LinkMetrics::StreamName(LinkStream stream) { return kStreamNames[static_cast<size_t>(stream)]; }

LinkMetrics::Snapshot LinkMetrics::Read() const {
  Snapshot s;
  s.streamsOpen = StreamsOpen();
  for (size_t i = 0; i < served_.size(); ++i) s.served[i] = served_[i].Get();
  s.healthFailures = healthFailures_.Get();
  const double last = lastHealth_.Get();
  // The sign carries the outcome and the magnitude the time: -1700000000 is a failed check at
  // 1700000000. Zero means no check so far and reads as not ok.
  s.lastHealthCheck = last < 0 ? -last : last;
  s.lastHealthOk = last > 0;
  return s;
}

void LinkMetrics::Answered(LinkStream stream, Duration took, bool ok) {
  // Only Run and WriteTag have a row of histograms; other streams get index 2, and the bounds
  // check drops an index without a row. The rows must keep the order of `timed` in Serialize.
  const size_t s = stream == LinkStream::Run ? 0 : stream == LinkStream::WriteTag ? 1 : 2;
  if (s < answered_.size()) answered_[s][ok ? 0 : 1].Observe(took);
}

void LinkMetrics::SetStreamSource(std::function<int()> source) {
  std::lock_guard lock(sourceMu_);
  streams_ = std::move(source);
}

int LinkMetrics::StreamsOpen() const {
  std::lock_guard lock(sourceMu_);
  // Without a source the count is 0. The callback runs under the lock, so it must not call
  // SetStreamSource or StreamsOpen.
  return streams_ ? streams_() : 0;
}

Metrics::Metrics() : registry_(std::make_shared<prometheus::Registry>()) {}
Metrics::~Metrics() = default;

std::shared_ptr<DeviceMetrics> Metrics::Device(const std::string& table, const std::string& device) {
  std::lock_guard lock(devicesMu_);
  // operator[] inserts an empty slot for a new pair, filled on the next line. Later calls for the
  // same pair return the same object, so its counters carry on.
  auto& slot = devices_[{table, device}];
  if (!slot) slot = std::make_shared<DeviceMetrics>(table, device);
  return slot;
}

// An empty list removes every device. Whoever still holds a removed object can go on writing to it
// safely, but it is no longer scraped, and a later Device call for that pair starts from zero.
void Metrics::RetainDevices(const std::vector<std::pair<std::string, std::string>>& live) {
  std::set<std::pair<std::string, std::string>> keep(live.begin(), live.end());
  std::lock_guard lock(devicesMu_);
  std::erase_if(devices_, [&](const auto& entry) { return !keep.count(entry.first); });
}

void Metrics::SetVersion(const std::string& version) {
  std::lock_guard lock(versionMu_);
  // The first version wins. Another one would add a second gauge with a different label next to
  // the first, and both would read 1.
  if (versionSet_) return;
  versionSet_ = true;
  version_ = version;
  prometheus::BuildGauge()
      .Name(kBuildInfo.name)
      .Help(kBuildInfo.help)
      .Register(*registry_)
      .Add({{"version", version}})
      .Set(1);
}

std::string Metrics::Version() const {
  std::lock_guard lock(versionMu_);
  return version_;
}

std::string Metrics::Serialize() const {
  std::vector<MetricFamily> out;
  {
    // The text format wants all samples of a family together, so the ten families are filled side
    // by side, one sample per device each, instead of being written device by device.
    MetricFamily duration = family(kPollDuration), ok = family(kPollsSucceeded), failed = family(kPollsFailed),
                 requests = family(kRequests), lastRequests = family(kPollRequests), read = family(kTagsRead),
                 refused = family(kTagsRefused), reconnects = family(kReconnects), up = family(kUp),
                 last = family(kLastSuccess);
    // Held until the end of this block, so Device and RetainDevices wait while the devices are
    // copied, but not during the final text conversion.
    std::lock_guard lock(devicesMu_);
    for (const auto& [key, d] : devices_) {
      const std::vector<ClientMetric::Label> l{{"device", d->device_}, {"table", d->table_}};
      addHistogram(duration, l, d->pollDuration_);
      addCounter(ok, l, d->succeeded_.Get());
      addCounter(failed, l, d->failed_.Get());
      addCounter(requests, l, d->requests_.Get());
      addGauge(lastRequests, l, d->lastRequests_.Get());
      addCounter(read, l, d->tagsRead_.Get());
      addCounter(refused, l, d->tagsRefused_.Get());
      addCounter(reconnects, l, d->reconnects_.Get());
      addGauge(up, l, d->up_.Get());
      addGauge(last, l, d->lastSuccess_.Get());
    }
    // The list holds pointers because elements of an initializer list are const and could not be
    // moved from.
    for (auto* f : {&duration, &ok, &failed, &requests, &lastRequests, &read, &refused, &reconnects, &up, &last}) {
      out.push_back(std::move(*f));
    }
  }

  MetricFamily published = family(kBusPublished), busFailed = family(kBusFailed), latency = family(kBusLatency);
  for (size_t k = 0; k < bus_.kinds_.size(); ++k) {
    const std::vector<ClientMetric::Label> l{{"kind", kKindNames[k]}};
    addCounter(published, l, bus_.kinds_[k].published.Get());
    addCounter(busFailed, l, bus_.kinds_[k].failed.Get());
    addHistogram(latency, l, bus_.kinds_[k].latency);
  }
  MetricFamily connected = family(kBusConnected);
  addGauge(connected, {}, bus_.IsConnected() ? 1 : 0);
  for (auto* f : {&published, &busFailed, &latency, &connected}) out.push_back(std::move(*f));

  MetricFamily streams = family(kStreamsOpen), health = family(kHealthFailures), served = family(kServed),
               answered = family(kAnswered);
  addGauge(streams, {}, link_.StreamsOpen());
  addCounter(health, {}, link_.healthFailures_.Get());
  for (size_t s = 0; s < link_.served_.size(); ++s)
    addCounter(served, {{"stream", kStreamNames[s]}}, link_.served_[s].Get());
  // Same order as the rows chosen in LinkMetrics::Answered; the cast then finds the label in
  // kStreamNames.
  const LinkStream timed[] = {LinkStream::Run, LinkStream::WriteTag};
  for (size_t s = 0; s < 2; ++s) {
    for (size_t o = 0; o < 2; ++o) {
      addHistogram(answered, {{"outcome", kOutcomeNames[o]}, {"stream", kStreamNames[static_cast<size_t>(timed[s])]}},
                   link_.answered_[s][o]);
    }
  }
  for (auto* f : {&streams, &health, &served, &answered}) out.push_back(std::move(*f));

  // The remaining sources are appended without merging, so a family name must not occur in more
  // than one of them or the page would declare it twice.
  for (auto& f : buffer_.Collect()) out.push_back(std::move(f));
  for (auto& f : registry_->Collect()) out.push_back(std::move(f));
  for (auto& f : ProcessCollector().Collect()) out.push_back(std::move(f));
  return prometheus::TextSerializer().Serialize(out);
}

// Needs no instance and no scrape, so it also lists families that have no samples yet, such as the
// build info before SetVersion.
std::vector<std::string> Metrics::FamilyNames() {
  std::vector<std::string> names;
  for (const auto& d : kDeclared) names.emplace_back(d.name);
  for (auto& b : BufferMetrics::FamilyNames()) names.push_back(std::move(b));
  for (const char* p : kProcessNames) names.emplace_back(p);
  return names;
}

}  // namespace runtime
