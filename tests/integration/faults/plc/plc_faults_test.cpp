// The driver binary against a PLC that misbehaves for a while: each case puts
// one fault in force, ends it, and measures how the driver came back: time to
// the next good data point, reads the PLC answered whose point never came or
// came twice, and whether the process kept its threads and descriptors. The
// PLC numbers its reads (tag seq), so loss is told by the data, not by time.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "plc_fault_peers.h"
#include "point_series.h"
#include "small_device.h"

namespace plcfaults {
namespace {

using namespace std::chrono_literals;

class PlcFaults;

struct Case {
  const char* name;
  int maxConnections;
  // Puts the fault in force, keeps it, ends it; returns when it ended (ms).
  std::function<int64_t(PlcFaults&)> fault;
  // The driver must take its reads for failed and connect anew; a slow but
  // valid reply must not be.
  bool readFails;
  bool restarts;          // the PLC process is restarted, counting its reads from kRestartSeq
  bool newMemory;         // ...and comes back with memory B
  int64_t recoveryBound;  // ms from the end of the fault to the next good point
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PlcFaults : public ::testing::TestWithParam<Case> {
 public:
  // A fault kept for holdMs, then cleared.
  static std::function<int64_t(PlcFaults&)> Hold(std::string yaml, int64_t holdMs) {
    return [yaml, holdMs](PlcFaults& t) {
      EXPECT_TRUE(t.plc.SetFault(yaml)) << t.plc.Log();
      std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
      EXPECT_TRUE(t.plc.ClearFault()) << t.plc.Log();
      return NowMs();
    };
  }
  // The PLC is off (nothing listens) for downMs, then comes back with
  // `memory`; what its first run answered is kept for the tally.
  static int64_t Off(PlcFaults& t, int64_t downMs, const std::string& memory) {
    t.firstRun = t.plc.Stats();
    EXPECT_TRUE(t.firstRun) << t.plc.Log();
    t.plc.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(downMs));
    t.plc.SetMemory(memory);
    EXPECT_TRUE(t.plc.Start());
    return NowMs();
  }
  // Another station takes the only connection resource as soon as the
  // driver's connection drops, and keeps it for holdMs.
  static int64_t SlotsTaken(PlcFaults& t, int64_t holdMs) {
    SlotHog hog(t.plc.port());
    hog.Start();
    EXPECT_TRUE(t.plc.SetFault("{kind: drop, on: read, times: 1}"));
    EXPECT_TRUE(hog.WaitHeld(10s));
    std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
    hog.Release();
    return NowMs();
  }

  FaultyPlc plc{MemoryA(), GetParam().maxConnections};
  std::optional<json> firstRun;  // statistics of the PLC's run before a restart

 protected:
  void SetUp() override {
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(sub.Start());
    ASSERT_TRUE(plc.Start());
    manager = std::make_unique<e2e::ManagerSim>(config(plc.port()).dump(), "[]");
    ASSERT_TRUE(manager->Start()) << manager->Output();
    driver = std::make_unique<DriverProc>(manager->port(), broker.port());
    ASSERT_TRUE(driver->Start());
  }
  void TearDown() override {
    if (HasFailure() && driver) {
      const std::string log = driver->Log();
      std::cerr << "driver log (tail):\n" << log.substr(log.size() > 8000 ? log.size() - 8000 : 0) << "\n";
    }
  }

  std::vector<DataPoint> points() const { return PointsOn(sub, "data/p/t/d"); }

  // Thread and descriptor counts once two samples a period apart agree.
  std::pair<int, int> settledCounts() const {
    std::pair<int, int> last{-2, -2};
    std::pair<int, int> now{-1, -1};
    e2e::WaitUntil(
        [&] {
          last = now;
          now = {driver->Threads(), driver->Fds()};
          std::this_thread::sleep_for(std::chrono::milliseconds(kPeriodMs));
          return now == last;
        },
        10s);
    return now;
  }

  testsupport::Mosquitto broker;
  e2e::Subscriber sub{broker.port()};
  std::unique_ptr<e2e::ManagerSim> manager;
  std::unique_ptr<DriverProc> driver;
};

TEST_P(PlcFaults, DriverRecoversWithoutLossBeyondTheFaultOrLeaks) {
  const Case& c = GetParam();
  ASSERT_TRUE(e2e::WaitUntil([&] { return points().size() >= 5; }, 60s)) << driver->Log();
  // An abandoned connection is closed by its idle timer: let one pass.
  std::this_thread::sleep_for(std::chrono::seconds(kTimeoutS + 1));
  const auto [threadsBefore, fdsBefore] = settledCounts();
  auto counter = [&](const std::optional<json>& stats) {
    auto log = stats ? e2e::CounterAt(*stats, kSeqAt) : std::nullopt;
    EXPECT_TRUE(log) << (stats ? stats->dump() : "no statistics");
    return log.value_or(e2e::CounterLog{});
  };
  auto connects = [&] {
    auto st = plc.Stats();
    return st ? (*st)["connects"].get<int>() : -1;
  };
  const auto startStats = plc.Stats();
  const int connectsBefore = startStats ? (*startStats)["connects"].get<int>() : -1;
  const int64_t from = counter(startStats).next;  // the reads accounted for start here

  const int64_t faultStart = NowMs();
  const int64_t faultEnd = c.fault(*this);
  // Reads answered from here on came after the fault.
  const int64_t afterFault = c.restarts ? kRestartSeq : counter(plc.Stats()).next;
  const json& good = c.newMemory ? kFieldsB : kFieldsA;
  int64_t recoveredAt = 0, recoveredSeq = 0;
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        for (const auto& p : points()) {
          if (p.seq >= afterFault && p.fields == good) {
            recoveredAt = p.timeMs;
            recoveredSeq = p.seq;
            return true;
          }
        }
        return false;
      },
      60s))
      << "no good data point after the fault";
  // Some polls of normal polling, and the idle close of what the fault left.
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        int later = 0;
        for (const auto& p : points()) later += p.seq > recoveredSeq;
        return later >= 5;
      },
      60s));
  std::this_thread::sleep_for(std::chrono::seconds(kTimeoutS + 1));
  std::pair<int, int> after{-1, -1};
  e2e::WaitUntil(
      [&] {
        after = settledCounts();
        return after.first <= threadsBefore && after.second <= fdsBefore;
      },
      15s);
  const bool alive = driver->Alive();

  // Every read the PLC answered as built must come as one point; a point
  // still on its way is waited for.
  const auto endStats = plc.Stats();
  const e2e::CounterLog last = counter(endStats);
  auto tally = [&] {
    const auto all = points();
    if (!c.restarts) return e2e::TallyReads(SeqsOf(all), last, from);
    return e2e::TallyReads(SeqsOf(all, 0, kRestartSeq), counter(firstRun), from) +
           e2e::TallyReads(SeqsOf(all, kRestartSeq), last, kRestartSeq);
  };
  e2e::WaitUntil([&] { return tally().lost == 0; }, 30s);
  const e2e::ReadTally reads = tally();
  const auto all = points();
  const int64_t recoveryMs = recoveredAt - faultEnd;
  std::cout << fmt::format(
                   "FAULT {} recovery_ms={} {} threads_before={} threads_after={} fds_before={} fds_after={} "
                   "fault_ms={} state={}",
                   c.name, recoveryMs, reads.Summary(), threadsBefore, after.first, fdsBefore, after.second,
                   faultEnd - faultStart, alive ? "alive" : "gone")
            << std::endl;

  SCOPED_TRACE([&] {
    std::string t = "points (ms from the fault's start:seq):";
    for (const auto& p : all) t += fmt::format(" {}:{}", p.timeMs - faultStart, p.seq);
    return t + fmt::format("; fault ended at {}", faultEnd - faultStart);
  }());
  EXPECT_TRUE(alive);
  EXPECT_LE(recoveryMs, c.recoveryBound);
  EXPECT_EQ(reads.lost, 0) << "reads the PLC answered as built whose point never came";
  EXPECT_EQ(reads.duplicated, 0) << "a read published more than once";
  if (!c.restarts) {
    EXPECT_GT(reads.spoilt, 0) << "the fault spoilt no reply";
  }
  if (c.readFails) {
    EXPECT_EQ(reads.spoiltShown, 0) << "a reply the fault broke or delayed past the time-out was published";
  } else {
    EXPECT_EQ(reads.spoiltShown, reads.spoilt) << "a slow but valid reply was not published";
  }
  EXPECT_LE(after.first, threadsBefore);
  EXPECT_LE(after.second, fdsBefore);

  // Nothing but the PLC's memory was ever published: a broken reply taken
  // for data would show here. After a restart with new memory, no old value.
  bool sawNew = false;
  for (const auto& p : all) {
    EXPECT_GE(p.seq, 0) << "a point without its read counter";
    const bool isNew = c.newMemory && p.fields == kFieldsB;
    EXPECT_TRUE(p.fields == kFieldsA || isNew) << p.fields.dump();
    if (sawNew) {
      EXPECT_EQ(p.fields, kFieldsB) << "an old value after the new ones";
    }
    sawNew = sawNew || isNew;
  }

  if (!c.restarts) {
    if (c.readFails) {
      EXPECT_GT(connects(), connectsBefore) << "the fault never made the driver connect anew";
    } else {
      EXPECT_EQ(connects(), connectsBefore) << "a slow but valid reply was taken for a failure";
    }
  }
}

const Case kCases[] = {
    {"drop_mid_reply", 8, PlcFaults::Hold("{kind: dropMidReply, on: read, keepBytes: 12}", 1500), true, false, false,
     2000},
    {"no_reply_until_timeout", 8, PlcFaults::Hold("{kind: noAnswer, on: read}", 2500), true, false, false, 3000},
    {"garbage_reply", 8, PlcFaults::Hold("{kind: garbage, on: read}", 1500), true, false, false, 2000},
    {"truncated_reply", 8, PlcFaults::Hold("{kind: truncate, on: read, keepBytes: 20}", 1500), true, false, false,
     2000},
    {"wrong_pdu_reference", 8, PlcFaults::Hold("{kind: wrongPduRef, on: read}", 1500), true, false, false, 2000},
    {"slow_replies", 8, PlcFaults::Hold("{kind: latency, on: read, delayMs: 600}", 2500), false, false, false, 1500},
    {"very_slow_replies", 8, PlcFaults::Hold("{kind: latency, on: read, delayMs: 2500}", 3000), true, false, false,
     3000},
    {"connection_refused", 8, [](PlcFaults& t) { return PlcFaults::Off(t, 1500, MemoryA(kRestartSeq)); }, true, true,
     false, 2000},
    {"connection_slots_exhausted", 1, [](PlcFaults& t) { return PlcFaults::SlotsTaken(t, 2000); }, true, false, false,
     2000},
    {"plc_restart_new_memory", 8, [](PlcFaults& t) { return PlcFaults::Off(t, 1000, MemoryB(kRestartSeq)); }, true,
     true, true, 2000},
};

INSTANTIATE_TEST_SUITE_P(Plc, PlcFaults, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace plcfaults
