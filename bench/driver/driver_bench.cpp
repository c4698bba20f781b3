// The driver binary as a whole process under polling load and under write
// requests, against in-process PLC simulators, the in-process manager and a
// real broker. Figures are counters of one run each; the ratios to a baseline
// measured in the same run (the same reads or writes issued directly with our
// S7 client against the same simulator) are printed at the end.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "load.h"
#include "poll_timing.h"
#include "rig.h"
#include "s7/errors.h"
#include "s7/tcp_client_handler.h"

namespace drvbench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Has to equal the "group" that StartDriver writes into config.yaml. ReadPlan packs kGroup + 1 =
// 16 items into a request, so a different value in either place gives a plan size that no longer
// fits the driver's requests, and the polls of load B would be cut at the wrong reads.
constexpr int kGroup = 15;  // "s7.group" in the driver's configuration
constexpr auto kWindow = 10s;
// StartDriver already waits for two points per device; this extra pause keeps start-up work out of
// the measured CPU and timings.
constexpr auto kWarmUp = 2s;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// A multi-item read can succeed as a request while single items fail, so both the call's error and
// each item's Error string are checked.
bool readOk(const s7::ReadMultiResult& r, const std::vector<s7::S7DataItem>& batch) {
  if (!s7::IsSuccess(r.Err)) return false;
  for (const auto& it : batch)
    if (!it.Error.empty()) return false;
  return true;
}

// A window is only worth reporting when data points came and each carried
// every tag (all values are finite by construction).
const char* incomplete(const Rig::Window& w, size_t tagsPerDevice) {
  if (w.points.messages == 0 || w.points.malformed) return "no data points in the window";
  // An exact product works because all devices of one load have the same mix: 1000 points of 100
  // tags must add up to 100000 tags.
  if (w.points.tags != w.points.messages * tagsPerDevice) return "data points without some of their tags";
  // Null means the window is complete. The other results are string literals, so callers can hand
  // the pointer on without keeping a copy.
  return nullptr;
}

// Counters every polling load reports.
void reportWindow(benchmark::State& state, const Rig::Window& w, size_t devices, size_t tagsPerDevice,
                  size_t planReads) {
  // One data point is taken as one poll of one device, so messages serve as the poll count in the
  // figures below.
  const double polls = static_cast<double>(w.points.messages);
  // For example, 2 s of CPU over 100000 tags gives 20 us per tag.
  state.counters["cpu_us_per_tag"] = w.points.tags ? w.cpuSeconds * 1e6 / static_cast<double>(w.points.tags) : 0;
  // Percent of one core, so a driver busy on several threads can exceed 100.
  state.counters["cpu_pct"] = 100 * w.cpuSeconds / w.seconds;
  state.counters["rss_MiB"] = w.end.rssMiB;
  state.counters["hwm_MiB"] = w.end.hwmMiB;
  // Meant to be read beside plan_reads_per_poll: about equal values show that the driver batches
  // its reads the way ReadPlan does. Reads of polls that straddle the window's edges make small
  // differences normal.
  state.counters["reads_per_poll_dev"] = polls > 0 ? static_cast<double>(w.reads) / polls : 0;
  state.counters["plan_reads_per_poll"] = static_cast<double>(planReads);
  state.counters["points_per_s"] = polls / w.seconds;
  state.counters["tags_per_s"] = static_cast<double>(w.points.tags) / w.seconds;
  state.counters["tags_per_point"] = polls > 0 ? static_cast<double>(w.points.tags) / polls : 0;
  std::printf("  window %.1fs: %llu points, %llu tags (%zu devices x %zu tags), %llu reads, %.2fs driver CPU\n",
              w.seconds, static_cast<unsigned long long>(w.points.messages),
              static_cast<unsigned long long>(w.points.tags), devices, tagsPerDevice,
              static_cast<unsigned long long>(w.reads), w.cpuSeconds);
}

// Load A: 100 devices of 100 tags at 1 s over 10 PLC endpoints.
void BM_PollLoadA(benchmark::State& state) {
  // Devices are dealt out round robin, ten to each simulator. Device 57 goes to endpoint 7 as its
  // sixth device and starts at V byte 5 * 300 = 1500.
  constexpr int kEndpoints = 10, kDevices = 100;
  // Takes 40 * 2 + 50 * 4 + 2 = 282 bytes, which fits the 300-byte stride used below. A mix above
  // 300 bytes would make neighbouring devices on one simulator overlap.
  const Mix mix{.ints = 40, .reals = 25, .dwords = 25, .bools = 10};
  for (auto _ : state) {
    // Built inside the loop so that the destructor stops all peers and the driver on every way
    // out, including the early returns.
    Rig rig(kEndpoints);
    // SkipWithError does not leave the loop by itself, hence the return at each failure here and
    // in the other benchmarks.
    if (auto err = rig.StartPeers()) return state.SkipWithError(err.Message().c_str());
    std::vector<DeviceSpec> devices;
    std::vector<std::string> ids;
    for (int d = 0; d < kDevices; ++d) {
      const int e = d % kEndpoints;
      DeviceSpec spec{fmt::format("dev{:03}", d), rig.sim(e).port(), Rig::LocalTsap(e), 1.0,
                      LayoutTags(mix, (d / kEndpoints) * 300)};
      // Memory is filled before the driver starts, so the first poll already reads finite values.
      if (auto err = FillMemory(rig.sim(e), spec.tags)) return state.SkipWithError(err.Message().c_str());
      // The id is copied before spec is moved from on the next line.
      ids.push_back(spec.id);
      devices.push_back(std::move(spec));
    }
    if (auto err = rig.StartDriver(ConfigJson("tb", devices), ids)) return state.SkipWithError(err.Message().c_str());
    std::this_thread::sleep_for(kWarmUp);
    auto w = rig.Measure(kWindow);
    if (!w) return state.SkipWithError(w.error().Message().c_str());
    if (const char* why = incomplete(*w, static_cast<size_t>(mix.tags()))) return state.SkipWithError(why);
    // The first device stands for all: the number of requests depends on the tag counts, not on
    // the base address. Here it is 1 for the bit bytes, 3 for 40 INTs and 4 for 50 four-byte tags,
    // 8 in all.
    reportWindow(state, *w, kDevices, static_cast<size_t>(mix.tags()), ReadPlan(devices[0].tags, kGroup).size());
  }
}
// One iteration is a whole run with its own window, and the counters are set afresh in each, so
// more iterations would just overwrite them. Real time is used because the work happens in another
// process while this thread sleeps.
BENCHMARK(BM_PollLoadA)
    ->Name("BM_PollLoadA/100dev_x_100tags_1s")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// Gives 58 requests per poll: 13 bit bytes in 1, 400 INTs in 25 and 500 four-byte tags in 32. At
// 100 ms that is about 580 reads per second.
const Mix kLoadB{.ints = 400, .reals = 250, .dwords = 250, .bools = 100};

DeviceSpec loadBDevice(Rig& rig) { return {"devB", rig.sim(0).port(), Rig::LocalTsap(0), 0.1, LayoutTags(kLoadB, 0)}; }

// The baseline of one poll: the same batches read back to back with our S7
// client; span at the simulator (as for the driver) and round-trip wall time.
struct Bare {
  // The two lists grow together, one entry per counted round.
  std::vector<double> spanMs, wallMs;
};
// The plan is taken by value because the client works on the items in place, Error included, and
// the caller reuses its own plan later. It must not be empty, and nothing else may read from the
// simulator meanwhile, since the span is taken from the newest read times.
core::Result<Bare> bareReads(plcsim::PlcSimulator& sim, std::vector<std::vector<s7::S7DataItem>> plan, int rounds) {
  std::shared_ptr<s7::TCPClientHandler> h = s7::NewTCPClientHandler("127.0.0.1", sim.port(), 0x0100, 0x0201);
  if (auto err = h->Connect()) return err;
  auto client = s7::NewClient(h);
  Bare out;
  // Rounds -5 to -1 run in full but are not recorded, so 50 rounds mean 55 passes over the plan
  // and 50 results.
  for (int r = -5; r < rounds; ++r) {  // the first rounds warm up
    const auto t0 = Clock::now();
    for (auto& batch : plan) {
      auto res = client->AGReadMulti(batch, static_cast<int>(batch.size()));
      if (!readOk(res, batch)) {
        h->Close();
        return core::Errorf("bare read failed: {}", res.Err ? res.Err.Message() : "item error");
      }
    }
    // Taken before GetStats so that fetching the statistics does not count as round-trip time.
    const double wall = msSince(t0);
    auto times = sim.GetStats().readTimes;
    if (r < 0) continue;
    out.wallMs.push_back(wall);
    // The newest plan.size() entries belong to this round. With 58 batches and 580 recorded times
    // the round runs from index 522 to 579. The span ends at the last request's arrival, so unlike
    // wallMs it leaves out the last reply.
    const auto first = times[times.size() - plan.size()];
    out.spanMs.push_back(std::chrono::duration<double, std::milli>(times.back() - first).count());
  }
  h->Close();
  return out;
}

// Load B: one device of 1000 tags at 100 ms, its poll cycle against the bare
// round trips of the same reads.
void BM_PollLoadB(benchmark::State& state) {
  for (auto _ : state) {
    Rig rig(1);
    if (auto err = rig.StartPeers()) return state.SkipWithError(err.Message().c_str());
    DeviceSpec dev = loadBDevice(rig);
    if (auto err = FillMemory(rig.sim(0), dev.tags)) return state.SkipWithError(err.Message().c_str());
    // The same plan drives the baseline and, through its size, the cutting of the driver's reads
    // into polls.
    const auto plan = ReadPlan(dev.tags, kGroup);
    // Half the baseline before the driver runs, half after it ends, so a
    // drift in the machine's load weighs on both sides alike.
    auto bare = bareReads(rig.sim(0), plan, 50);
    if (!bare) return state.SkipWithError(bare.error().Message().c_str());

    // Set before the driver starts, so that the arrivals matched against the polls further down
    // cover the window from its beginning.
    rig.points().Track(dev.id);
    if (auto err = rig.StartDriver(ConfigJson("tb", {dev}), {dev.id}))
      return state.SkipWithError(err.Message().c_str());
    std::this_thread::sleep_for(kWarmUp);
    // Created after the warm-up: it counts from the simulator's current total, so baseline and
    // warm-up reads stay out of the log.
    ReadTimeLog reads(rig.sim(0));
    // Measure calls the tick at least every 250 ms or so. That is about 145 reads at 580 per
    // second, well within the 1024 times the simulator keeps.
    auto w = rig.Measure(kWindow, [&] { reads.Collect(); });
    if (!w) return state.SkipWithError(w.error().Message().c_str());
    // Picks up the reads that came after the last tick.
    reads.Collect();
    if (const char* why = incomplete(*w, dev.tags.size())) return state.SkipWithError(why);
    // SplitPolls steps by a fixed count, so even one missing time would shift all later poll
    // boundaries.
    if (reads.lost()) return state.SkipWithError("read times fell out of the simulator's history");

    // The second baseline needs the simulator to itself; driver reads mixed into its history would
    // spoil the spans.
    rig.StopDriver();
    auto bareAfter = bareReads(rig.sim(0), plan, 50);
    if (!bareAfter) return state.SkipWithError(bareAfter.error().Message().c_str());
    // Both halves are pooled, so the medians below are over 100 rounds.
    bare->spanMs.insert(bare->spanMs.end(), bareAfter->spanMs.begin(), bareAfter->spanMs.end());
    bare->wallMs.insert(bare->wallMs.end(), bareAfter->wallMs.begin(), bareAfter->wallMs.end());

    auto polls = SplitPolls(reads.times(), plan.size());
    // Up to a tenth of the polls may look misaligned, as single delays do happen: of 100 polls, 10
    // pass and 11 fail the run.
    if (polls.spanMs.empty() || polls.misaligned * 10 > static_cast<int>(polls.spanMs.size()))
      return state.SkipWithError("the polls' request clusters were not found in the read times");
    auto toPoint = PollToPointMs(reads.times(), polls, plan.size(), rig.points().arrivals());
    reportWindow(state, *w, 1, dev.tags.size(), plan.size());
    // Both medians are first-to-last request spans seen by the simulator, which is what makes
    // their quotient meaningful; the bare wall time is reported separately.
    const double cycle = Percentile(polls.spanMs, 0.5), bareSpan = Percentile(bare->spanMs, 0.5);
    state.counters["cycle_ms_p50"] = cycle;
    state.counters["cycle_ms_p99"] = Percentile(polls.spanMs, 0.99);
    state.counters["bare_ms_p50"] = bareSpan;
    state.counters["bare_wall_ms_p50"] = Percentile(bare->wallMs, 0.5);
    // RatioReporter finds this counter by name, as it does write_over_bare, so renaming it here
    // drops the ratio from the final lines.
    state.counters["cycle_over_bare"] = bareSpan > 0 ? cycle / bareSpan : 0;
    state.counters["poll_to_point_ms_p50"] = Percentile(toPoint, 0.5);
    state.counters["polls_timed"] = static_cast<double>(polls.spanMs.size());
    state.counters["polls_misaligned"] = polls.misaligned;
  }
}
// Three runs: a loaded machine moves a single poll-cycle figure a lot.
BENCHMARK(BM_PollLoadB)
    ->Name("BM_PollLoadB/1dev_x_1000tags_100ms")
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// Reply arrival times by request id, as the manager sees them. The state is
// shared with the callback, which the manager may still run while it stops.
class ReplyClock {
 public:
  // The callback holds its own reference to the state and never touches this object. In the
  // benchmark the ReplyClock is declared after the rig and so dies first, while the manager may
  // still deliver replies.
  explicit ReplyClock(managersim::Manager& m) : s_(std::make_shared<Shared>()) {
    m.OnReply([s = s_](const managersim::ReplyRecord& r) {
      std::lock_guard lock(s->mu);
      // The time is stamped here rather than in Wait, so the waiting thread's wake-up delay does
      // not enter the latency. A second reply with the same id would replace the first.
      s->arrived[r.request] = {Clock::now(), r.body};
      s->cv.notify_all();
    });
  }
  // Gives the arrival time and body of the reply to request id, or nullopt after 60 s. Entries are
  // not removed, so waiting again for the same id returns at once.
  std::optional<std::pair<Clock::time_point, std::string>> Wait(const std::string& id) {
    std::unique_lock lock(s_->mu);
    // The predicate is tested before blocking, so a reply that arrived between the send and this
    // call is found and not waited for.
    if (!s_->cv.wait_for(lock, 60s, [&] { return s_->arrived.count(id) > 0; })) return std::nullopt;
    return s_->arrived[id];
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::pair<Clock::time_point, std::string>> arrived;
  };
  std::shared_ptr<Shared> s_;
};

// High byte first, as S7 stores an INT: 20000 is 0x4E20 and becomes {0x4E, 0x20}.
std::vector<uint8_t> int16Bytes(int v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

// The multi-write echoes every request frame on stdout; the baseline's
// echoes would bury the report.
class QuietStdout {
 public:
  // Redirects descriptor 1 itself, so output of the whole process is silenced, whichever thread or
  // stream writes it, until the destructor runs.
  QuietStdout() : saved_(::dup(1)) {
    // Text already buffered belongs to the report and must leave before the descriptor points to
    // /dev/null.
    std::fflush(stdout);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 1);
      ::close(null);
    }
  }
  ~QuietStdout() {
    // Flushing while still redirected sends the buffered echoes to /dev/null; after the switch
    // they would land in the report.
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, 1);
      ::close(saved_);
    }
  }
  // A copy would restore and close the same saved descriptor a second time.
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_;
};

// Baseline of one write: the same one-item multi-write with our S7 client.
core::Result<std::vector<double>> bareWrites(plcsim::PlcSimulator& sim, int start, int rounds) {
  // Lives until the function returns, so the warm-up rounds are silent too.
  QuietStdout quiet;
  std::shared_ptr<s7::TCPClientHandler> h = s7::NewTCPClientHandler("127.0.0.1", sim.port(), 0x0100, 0x0201);
  if (auto err = h->Connect()) return err;
  auto client = s7::NewClient(h);
  std::vector<double> out;
  for (int r = -5; r < rounds; ++r) {
    // Rebuilt each round, which clears Error and gives new data, 95 to 149 over 50 rounds. Start
    // counts bits, hence the byte address times 8, while Amount counts the two bytes of an INT.
    std::vector<s7::S7DataItem> item{{.Area = 132,
                                      .WordLen = s7::S7WLByte,
                                      .DBNumber = 1,
                                      .Start = start * 8,
                                      .Amount = 2,
                                      .Data = int16Bytes(r + 100),
                                      .Error = {}}};
    // Started after the item is built, so just the client call is timed.
    const auto t0 = Clock::now();
    auto err = client->AGWriteMulti(item, 1);
    const double ms = msSince(t0);
    // As with reads, the request may pass while its item is refused, so both are tested.
    if (!s7::IsSuccess(err) || !item[0].Error.empty()) {
      h->Close();
      return core::New("bare write failed");
    }
    if (r >= 0) out.push_back(ms);
  }
  h->Close();
  return out;
}

// Write-tag requests one after another while load B polls: send to reply.
void BM_WriteTagUnderLoadB(benchmark::State& state) {
  // Fewer than the 400 INT tags of load B, so each request writes a different tag.
  constexpr int kWrites = 200;
  for (auto _ : state) {
    Rig rig(1);
    if (auto err = rig.StartPeers()) return state.SkipWithError(err.Message().c_str());
    DeviceSpec dev = loadBDevice(rig);
    if (auto err = FillMemory(rig.sim(0), dev.tags)) return state.SkipWithError(err.Message().c_str());
    // Runs before the driver starts, so it has the simulator to itself. It writes to V bytes 0 and
    // 1, the first INT tag.
    auto bare = bareWrites(rig.sim(0), 0, 50);
    if (!bare) return state.SkipWithError(bare.error().Message().c_str());
    // Puts back the value of the first tag that the baseline overwrote.
    if (auto err = FillMemory(rig.sim(0), dev.tags)) return state.SkipWithError(err.Message().c_str());

    // Registered before the driver starts so that no write reply can come before the callback is
    // in place.
    ReplyClock replies(rig.manager());
    if (auto err = rig.StartDriver(ConfigJson("tb", {dev}), {dev.id}))
      return state.SkipWithError(err.Message().c_str());
    std::this_thread::sleep_for(kWarmUp);
    const uint64_t polledBefore = rig.points().perDevice()[dev.id];

    std::vector<double> lat, toPlc, plcToReply;  // the last two split lat at the PLC's write
    for (int i = 0; i < kWrites; ++i) {
      const TagSpec& tag = dev.tags[static_cast<size_t>(i % kLoadB.ints)];  // the INT tags come first
      // Looks at the simulator's memory directly, without a driver request.
      auto before = rig.sim(0).ReadBytes(plcsim::area::kDB, 1, static_cast<size_t>(tag.start), 2);
      int value = 20000 + i;
      // The new value must differ from the stored one, or the check after the reply would pass
      // even if nothing was written. Tag 5 holds 35 and is sent 20005; the highest value, 20199,
      // still fits an INT.
      if (before.ok() && *before == int16Bytes(value)) ++value;
      const std::string body =
          fmt::format(R"({{"area":132,"start":{},"dataType":"INT","bitIndex":0,"params":{}}})", tag.start, value);
      // Taken before the send; the check after the reply needs the count to have grown by exactly
      // one.
      const uint64_t writesBefore = rig.sim(0).GetStats().write;
      const auto t0 = Clock::now();
      auto id = rig.manager().SendWriteTag("tb", dev.id, fmt::format("sn{}", i), body);
      if (!id) return state.SkipWithError(id.error().Message().c_str());
      auto reply = replies.Wait(*id);
      if (!reply) return state.SkipWithError("no reply to a write-tag request");
      // Uses the arrival time stored by ReplyClock, not the moment this thread woke up.
      lat.push_back(std::chrono::duration<double, std::milli>(reply->first - t0).count());
      // Parsing without exceptions turns a broken body into a discarded value, which is reported
      // as a failed write below.
      auto doc = nlohmann::json::parse(reply->second, nullptr, false);
      if (doc.is_discarded() || doc.value("code", 0) != 200)
        return state.SkipWithError(fmt::format("write-tag failed: {}", reply->second).c_str());
      // A 200 alone is not taken as proof; the bytes at the simulator must hold the value too.
      auto after = rig.sim(0).ReadBytes(plcsim::area::kDB, 1, static_cast<size_t>(tag.start), 2);
      if (!after.ok() || *after != int16Bytes(value))
        return state.SkipWithError(
            fmt::format("write-tag answered 200 but V{} does not hold {}", tag.start, value).c_str());
      auto plc = rig.sim(0).GetStats();
      // Requests go out one at a time, so with exactly one new write the last write time is that
      // of this request. Without this check the split of the latency could use a foreign time.
      if (plc.write != writesBefore + 1) return state.SkipWithError("a write-tag request made other than one write");
      toPlc.push_back(std::chrono::duration<double, std::milli>(plc.writeTimes.back() - t0).count());
      // Shares the write time with toPlc, so for each request the two parts add up to its entry in
      // lat.
      plcToReply.push_back(std::chrono::duration<double, std::milli>(reply->first - plc.writeTimes.back()).count());
    }
    // Points published while the writes ran, which shows whether polling went on beside them.
    const uint64_t polled = rig.points().perDevice()[dev.id] - polledBefore;
    const double p50 = Percentile(lat, 0.5), bareP50 = Percentile(*bare, 0.5);
    state.counters["write_ms_p50"] = p50;
    state.counters["write_ms_p99"] = Percentile(lat, 0.99);
    // Percentile 1.0 picks the last element of the sorted list, the maximum.
    state.counters["write_ms_max"] = Percentile(lat, 1.0);
    state.counters["to_plc_ms_p50"] = Percentile(toPlc, 0.5);
    state.counters["plc_to_reply_ms_p50"] = Percentile(plcToReply, 0.5);
    state.counters["bare_write_ms_p50"] = bareP50;
    state.counters["write_over_bare"] = bareP50 > 0 ? p50 / bareP50 : 0;
    state.counters["writes"] = kWrites;
    state.counters["points_during_writes"] = static_cast<double>(polled);
  }
}
// Each repetition builds a new rig and measures its own baseline, so the three ratios are
// independent and their median goes into the closing line.
BENCHMARK(BM_WriteTagUnderLoadB)
    ->Name("BM_WriteTagUnderLoadB/200_sequential")
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// Console output plus the ratios against the baselines of the same run: the
// median over the repetitions, then each repetition's value.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // The library may deliver repetitions and aggregates in separate calls, so results are collected
  // in ratios_ and printed in Finalize.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // Once set, the flag stays set, so a later good run cannot hide a failed one.
      failed_ = failed_ || r.error_occurred;
      if (r.error_occurred) continue;
      for (const char* key : {"cycle_over_bare", "write_over_bare"}) {
        auto it = r.counters.find(key);
        // Load A has neither counter and so gets no ratio line.
        if (it == r.counters.end()) continue;
        // All repetitions and aggregates of a benchmark share the function name, so they meet in
        // one entry.
        Ratio& ratio = ratios_[{r.run_name.function_name, key}];
        if (r.run_type == Run::RT_Iteration) ratio.each.push_back(it->second.value);
        if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") ratio.median = it->second.value;
      }
    }
  }
  // Runs after the last benchmark, which puts the ratios below the whole console table.
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [at, ratio] : ratios_) {
      const auto& [name, key] = at;
      const char* what = std::string(key) == "cycle_over_bare"
                             ? "poll cycle / bare S7 client reads of the same batches (p50 spans at the simulator)"
                             : "write-tag send-to-reply / bare S7 client multi-write (p50)";
      // The library's median is preferred; without aggregates it is worked out from the single
      // runs. When just aggregates are reported, the list of runs is empty but the median is still
      // there.
      const double v = ratio.median ? *ratio.median : Percentile(ratio.each, 0.5);
      std::printf("ratio %s: %s: %.2f (runs: %s)\n", name.c_str(), what, v,
                  fmt::format("{:.2f}", fmt::join(ratio.each, " ")).c_str());
    }
  }
  bool failed() const { return failed_; }

 private:
  struct Ratio {
    std::vector<double> each;
    std::optional<double> median;
  };
  std::map<std::pair<std::string, std::string>, Ratio> ratios_;
  bool failed_ = false;
};

}  // namespace
}  // namespace drvbench

// Initialize removes the flags it knows from argv, so whatever is left for the next check is a
// mistyped or unsupported argument.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  drvbench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The library does not turn a skipped benchmark into an exit status, so the reporter's flag does
  // it for scripts that call this binary.
  return reporter.failed() ? 1 : 0;  // a benchmark that skipped with an error
}
