/*
 * Turns snapshots of devices, bus, link and process into the JSON texts the status page polls.
 * Each document is built in one local Writer that small helpers append to in call order, so the
 * order of calls is the order of the output and every Begin needs its End before Take hands over
 * the text. The two document builders read only their arguments, while the process figures are
 * gathered separately from /proc and passed in.
 */
#include "sdk/runtime/status/views.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "sdk/core/json.h"
#include "sdk/runtime/process_metrics.h"

namespace runtime::status {
namespace {

using core::json::Writer;

// A file that cannot be opened gives an empty string, so callers see a missing file as text that
// does not parse. Streaming to the end matters for /proc, whose files report a size of zero.
std::string readFile(const char* path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The overload follows the C++ type of the argument, so changing a field's type in a view struct
// also changes the JSON type the page receives.
void key(Writer& w, std::string_view k, std::string_view v) {
  w.Key(k);
  w.String(v);
}
void key(Writer& w, std::string_view k, double v) {
  w.Key(k);
  w.Float64(v);
}
void key(Writer& w, std::string_view k, uint64_t v) {
  w.Key(k);
  w.Uint(v);
}
void key(Writer& w, std::string_view k, int64_t v) {
  w.Key(k);
  w.Int(v);
}
void key(Writer& w, std::string_view k, bool v) {
  w.Key(k);
  w.Bool(v);
}
// A time that may not have happened yet: null until it has.
void timeKey(Writer& w, std::string_view k, double unixSeconds) {
  w.Key(k);
  if (unixSeconds > 0) {
    w.Float64(unixSeconds);
  } else {
    w.Null();
  }
}

// A PLC value by its kind; one the writer refuses (a NaN) shows as null.
void value(Writer& w, const core::Value& v) {
  // The value is first written to a scratch writer: a refusal there leaves nothing half-written in
  // the document, and null can still take its place.
  Writer probe;
  if (probe.Value(v)) {
    w.Null();
    return;
  }
  w.Raw(probe.str());
}

void identity(Writer& w, const DeviceInfo& d) {
  key(w, "table", d.table);
  key(w, "device", d.device);
  key(w, "address", d.address);
  key(w, "intervalMs", d.intervalMs);
}

void deviceRow(Writer& w, const DeviceView& d) {
  w.BeginObject();
  identity(w, d.info);
  key(w, "connected", d.counters.up);
  timeKey(w, "lastSuccess", d.counters.lastSuccess);
  key(w, "lastPollSeconds", d.lastPollSeconds);
  key(w, "pollsLastMinute", d.pollsLastMinute);
  // Since the start, as /metrics counts them: how many polls a failure took
  // to show.
  key(w, "pollsSucceeded", d.counters.succeeded);
  key(w, "pollsFailed", d.counters.failed);
  key(w, "requestsPerPoll", d.counters.lastRequests);
  key(w, "tagsRead", d.counters.tagsRead);
  key(w, "tagsRefused", d.counters.tagsRefused);
  key(w, "error", d.error);
  key(w, "advice", d.advice);
  timeKey(w, "errorAt", d.errorAt);
  w.EndObject();
}

}  // namespace

// Figures that cannot be read stay at zero; the version is set first, so it is present even when
// the stat text does not parse.
ProcessView ReadProcess(const Metrics& metrics) {
  ProcessView p;
  p.version = metrics.Version();
  auto stat = ParseProcStat(readFile("/proc/self/stat"), sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE));
  if (!stat) return p;
  p.residentBytes = stat->residentBytes;
  p.threads = stat->threads;
  // Uptime as the seconds since boot minus the start, both from /proc.
  double sinceBoot = 0;
  std::istringstream(readFile("/proc/uptime")) >> sinceBoot;
  // A process started 1000 s after boot, with 1250.5 s on the boot clock, has been up 250.5 s. If
  // /proc/uptime gave no number, sinceBoot is 0 and the uptime stays 0 instead of going negative.
  if (sinceBoot > stat->startSeconds) p.uptimeSeconds = sinceBoot - stat->startSeconds;
  return p;
}

std::string StatusJson(const std::vector<DeviceView>& devices, const BusMetrics::Totals& bus,
                       const std::string& busProblem, const LinkMetrics::Snapshot& link, const ProcessView& process,
                       double now) {
  Writer w;
  w.BeginObject();
  key(w, "now", now);
  w.Key("devices");
  w.BeginArray();
  for (const auto& d : devices) deviceRow(w, d);
  w.EndArray();

  w.Key("bus");
  w.BeginObject();
  // The connection state is derived from the text: an empty problem means connected, so the two
  // fields cannot disagree.
  key(w, "connected", busProblem.empty());
  key(w, "problem", busProblem);
  key(w, "published", bus.published);
  key(w, "failed", bus.failed);
  w.EndObject();

  w.Key("link");
  w.BeginObject();
  // The cast names one overload; a plain int would be ambiguous between the numeric and bool ones.
  key(w, "streamsOpen", static_cast<int64_t>(link.streamsOpen));
  w.Key("streams");
  w.BeginArray();
  // The index doubles as the LinkStream value, so served must stay in the order of that enum.
  for (size_t s = 0; s < link.served.size(); ++s) {
    w.BeginObject();
    // Wrapped explicitly because a bare char pointer would prefer the bool overload and be written
    // as true.
    key(w, "name", std::string_view(LinkMetrics::StreamName(static_cast<LinkStream>(s))));
    key(w, "requests", link.served[s]);
    w.EndObject();
  }
  w.EndArray();
  key(w, "healthFailures", link.healthFailures);
  timeKey(w, "lastHealthCheck", link.lastHealthCheck);
  key(w, "lastHealthOk", link.lastHealthOk);
  w.EndObject();

  w.Key("process");
  w.BeginObject();
  key(w, "uptimeSeconds", process.uptimeSeconds);
  key(w, "version", process.version);
  key(w, "residentBytes", process.residentBytes);
  key(w, "threads", process.threads);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

std::string DeviceJson(const DeviceView& d, double now) {
  Writer w;
  w.BeginObject();
  key(w, "now", now);
  identity(w, d.info);
  key(w, "connected", d.counters.up);
  timeKey(w, "lastSuccess", d.counters.lastSuccess);
  key(w, "error", d.error);
  key(w, "advice", d.advice);
  w.Key("tags");
  w.BeginArray();
  for (size_t i = 0; i < d.info.tags.size(); ++i) {
    const TagInfo& t = d.info.tags[i];
    // Samples pair with tags by position, so both lists must keep the same order. When the sample
    // list is shorter or empty, the remaining tags get null values, an empty failure and an empty
    // history.
    const TagSample* s = i < d.tags.size() ? &d.tags[i] : nullptr;
    w.BeginObject();
    key(w, "id", t.id);
    key(w, "address", t.address);
    key(w, "type", t.type);
    w.Key("raw");
    s ? value(w, s->raw) : w.Null();
    w.Key("published");
    s ? value(w, s->published) : w.Null();
    key(w, "failure", s ? s->failure : std::string());
    // Oldest first; NaN (no number that poll) is written as null.
    w.Key("history");
    w.BeginArray();
    if (s) {
      // The history is a ring and next is the slot after the newest entry. With a ring of 10, next
      // 3 and count 5, first is (3 + 10 - 5) % 10 = 8, giving slots 8, 9, 0, 1, 2. Adding kHistory
      // first keeps the subtraction from going below zero.
      const size_t first = (s->next + kHistory - s->count) % kHistory;
      for (size_t k = 0; k < s->count; ++k) w.Float64(s->history[(first + k) % kHistory]);
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

}  // namespace runtime::status
