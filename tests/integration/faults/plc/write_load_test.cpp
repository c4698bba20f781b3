// Write load beside a large poll: a hundred single-tag writes arrive at once
// on the manager's write stream while 5000 tags poll every 100 ms over the
// same PLC connection. Every write must be answered correctly, every poll
// must go through, and no written bit may get lost. The PLC numbers each
// device's reads (tag seq): every read it answered must come as exactly one
// point, however a busy machine spaces the polls.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "plc_fault_peers.h"
#include "point_series.h"
#include "s7/client.h"
#include "s7/tcp_client_handler.h"

namespace plcfaults {
namespace {

using namespace std::chrono_literals;

constexpr int kDevices = 5;
constexpr int kWords = 600;  // INT tags a device
constexpr int kBits = 400;   // BOOL tags a device, on 50 bytes
constexpr int64_t kPeriodMs = 100;
constexpr int kWrites = 100;
constexpr int kWriteBase = 8000;  // the written bits: V8000.0 .. V8012.3
constexpr int kSeqBase = 9000;    // device n's read counter: V(9000 + 4n)

size_t seqAt(int dev) { return static_cast<size_t>(kSeqBase + 4 * dev); }

// At most 4599, so it fits an INT and four hex digits; with fewer than 1000 words a device, no two
// tags share a value and a mixed-up reply shows.
int wordValue(int dev, int k) { return dev * 1000 + k; }
uint8_t bitByte(int dev, int byte) { return static_cast<uint8_t>(0x5A ^ (dev * 16 + byte)); }

std::string memory() {
  std::string yaml = "v:\n";
  for (int dev = 0; dev < kDevices; ++dev) {
    std::string hex;
    for (int k = 0; k < kWords; ++k) hex += fmt::format("{:04X}", wordValue(dev, k));
    yaml += fmt::format("  {}: \"{}\"\n", dev * 2 * kWords, hex);
    hex.clear();
    for (int b = 0; b < kBits / 8; ++b) hex += fmt::format("{:02X}", bitByte(dev, b));
    yaml += fmt::format("  {}: \"{}\"\n", 6000 + dev * kBits / 8, hex);
  }
  yaml += "plc:\n  readCounters: [";
  for (int dev = 0; dev < kDevices; ++dev) yaml += fmt::format("{}{}", dev ? ", " : "", seqAt(dev));
  return yaml + "]\n";
}

json config(int port) {
  json devices = json::array();
  for (int dev = 0; dev < kDevices; ++dev) {
    json tags = json::array();
    for (int k = 0; k < kWords; ++k)
      tags.push_back(
          {{"id", fmt::format("i{}", k)}, {"area", 132}, {"dataType", "INT"}, {"start", dev * 2 * kWords + 2 * k}});
    for (int k = 0; k < kBits; ++k) {
      tags.push_back({{"id", fmt::format("x{}", k)},
                      {"area", 132},
                      {"dataType", "BOOL"},
                      {"start", 6000 + dev * kBits / 8 + k / 8},
                      {"bitIndex", k % 8}});
    }
    tags.push_back({{"id", "seq"}, {"area", 132}, {"dataType", "DWORD"}, {"start", seqAt(dev)}});
    const json settings{{"ip", "127.0.0.1"},
                        {"port", port},
                        {"localTsap", "0101"},
                        {"remoteTsap", "0201"},
                        {"interval", kPeriodMs / 1000.0},
                        {"timeout", 5},
                        {"idleTimeout", 2}};
    devices.push_back({{"id", fmt::format("d{}", dev)}, {"device", {{"settings", settings}, {"tags", tags}}}});
  }
  return {{"id", "inst"}, {"tables", json::array({{{"id", "t"}, {"devices", devices}}})}};
}

// Bits are expected as the numbers 0 and 1, not as booleans. Byte 0 of device 0 is 0x5A, so its x0
// is 0 and x1 is 1.
json expectedFields(int dev) {
  json f = json::object();
  for (int k = 0; k < kWords; ++k) f[fmt::format("i{}", k)] = wordValue(dev, k);
  for (int k = 0; k < kBits; ++k) f[fmt::format("x{}", k)] = (bitByte(dev, k / 8) >> (k % 8)) & 1;
  return f;
}

// Reads over a connection of its own, so the result does not depend on the driver. Failures are
// recorded without ending the test; a failed connect returns an empty vector.
std::vector<uint8_t> readV(int port, int start, int size) {
  std::shared_ptr<s7::TCPClientHandler> h = s7::NewTCPClientHandler("127.0.0.1", port, 0x0100, 0x0201);
  if (auto err = h->Connect()) {
    ADD_FAILURE() << err.Message();
    return {};
  }
  std::vector<uint8_t> buf(static_cast<size_t>(size));
  auto err = s7::NewClient(h)->AGReadDB(1, start, size, buf);
  // Closed before the error is looked at, so a failed read gives its connection back too.
  h->Close();
  if (err) ADD_FAILURE() << err.Message();
  return buf;
}

// Polls less often than e2e::WaitUntil: the bus record grows by megabytes.
bool waitSlowly(const std::function<bool()>& cond, std::chrono::seconds limit) {
  // The limit is checked only between calls of cond, so a slow cond can overrun it.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(250ms);
  }
  return true;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
  return n;
}

TEST(WriteLoad, HundredParallelWritesBesideFiveThousandTagsAt100msAllAnsweredNoPollFailsNoBitLost) {
  testsupport::Mosquitto broker;
  ASSERT_TRUE(broker.Start());
  e2e::Subscriber sub{broker.port()};
  ASSERT_TRUE(sub.Start());
  FaultyPlc plc{memory()};
  ASSERT_TRUE(plc.Start());
  testsupport::TempDir work{"fault-load"};
  // A request goes out on its stream only once the driver has opened it.
  json scenario = json::array({{{"op", "waitFile"}, {"path", (work.path() / "go").string()}, {"timeoutMs", 300000}},
                               {{"op", "waitStreams"}, {"count", 7}, {"timeoutMs", 120000}}});
  for (int n = 0; n < kWrites; ++n) {
    scenario.push_back(
        {{"op", "writeTag"},
         {"table", "t"},
         {"id", "d0"},
         {"serialNo", fmt::format("w{}", n)},
         {"command",
          {{"area", 132}, {"start", kWriteBase + n / 8}, {"dataType", "BOOL"}, {"bitIndex", n % 8}, {"params", 1}}}});
  }
  e2e::ManagerSim manager(config(plc.port()).dump(), scenario.dump());
  ASSERT_TRUE(manager.Start()) << manager.Output();
  // Twenty items a request, as many as one multi-item read takes.
  DriverProc driver(manager.port(), broker.port(), "s7:\n  group: 19\n");
  ASSERT_TRUE(driver.Start());

  auto topic = [](int dev) { return fmt::format("data/p/t/d{}", dev); };
  ASSERT_TRUE(waitSlowly(
      [&] {
        for (int dev = 0; dev < kDevices; ++dev)
          if (sub.On(topic(dev)).size() < 10) return false;
        return true;
      },
      120s))
      << driver.Log().substr(0, 4000);
  std::this_thread::sleep_for(3s);  // the idle close of the start's spare connections
  const int threadsBefore = driver.Threads();
  const int fdsBefore = driver.Fds();
  // Where each device's read counter stands; nullopt entries fail below.
  auto counters = [&] {
    auto st = plc.Stats();
    std::vector<e2e::CounterLog> out;
    for (int dev = 0; dev < kDevices; ++dev) {
      auto log = st ? e2e::CounterAt(*st, seqAt(dev)) : std::nullopt;
      EXPECT_TRUE(log) << "device " << dev << ": " << (st ? st->dump().substr(0, 2000) : "no statistics");
      out.push_back(log.value_or(e2e::CounterLog{}));
    }
    return out;
  };
  // The reads accounted for: from the last poll before the writes on.
  const auto atStart = counters();

  const int64_t writesStart = NowMs();
  e2e::WriteFile(work.path() / "go", "");
  ASSERT_TRUE(waitSlowly([&] { return manager.Replies().size() >= kWrites + 1; }, 120s)) << manager.Output();
  const int64_t writesEnd = NowMs();
  const auto atWritesEnd = counters();
  // Polling goes on after the writes: three more reads of every device.
  ASSERT_TRUE(waitSlowly(
      [&] {
        for (int dev = 0; dev < kDevices; ++dev) {
          auto pts = PointsOn(sub, topic(dev));
          if (std::count_if(pts.begin(), pts.end(), [&](const auto& p) { return p.seq >= atWritesEnd[dev].next; }) < 3)
            return false;
        }
        return true;
      },
      120s));
  std::this_thread::sleep_for(3s);
  int threadsAfter = -1, fdsAfter = -1;
  e2e::WaitUntil(
      [&] {
        threadsAfter = driver.Threads();
        fdsAfter = driver.Fds();
        return threadsAfter <= threadsBefore && fdsAfter <= fdsBefore;
      },
      15s);
  const bool alive = driver.Alive();

  // Every write answered with success, once.
  std::map<std::string, int> answered;
  for (const auto& r : manager.Replies()) {
    if (r["stream"] == "StartStream") continue;  // the configuration's
    const std::string sn = r["sent"].value("serialNo", "");
    ++answered[sn];
    EXPECT_EQ(r["stream"], "WriteTagStream") << sn;
    EXPECT_EQ(r["reply"], R"({"code":200,"error":"","result":null})") << sn;
  }
  EXPECT_EQ(answered.size(), static_cast<size_t>(kWrites));
  for (const auto& [sn, n] : answered) EXPECT_EQ(n, 1) << sn;

  // Every bit that was set is set in the PLC.
  std::vector<uint8_t> want(kWrites / 8, 0xFF);
  want.push_back(static_cast<uint8_t>((1u << (kWrites % 8)) - 1));
  EXPECT_EQ(readV(plc.port(), kWriteBase, static_cast<int>(want.size())), want);

  // Every poll read went through and published the whole, right point.
  const std::string log = driver.Log();
  EXPECT_EQ(count(log, "设备数据点读失败"), 0u);
  EXPECT_EQ(count(log, "读取错误"), 0u);
  // Every read the PLC answered came as one point; a point still on its way
  // is waited for.
  const auto atEnd = counters();
  auto tally = [&](int dev) {
    return e2e::TallyReads(SeqsOf(PointsOn(sub, topic(dev))), atEnd[dev], atStart[dev].next);
  };
  waitSlowly(
      [&] {
        for (int dev = 0; dev < kDevices; ++dev)
          if (tally(dev).lost > 0) return false;
        return true;
      },
      30s);
  e2e::ReadTally reads;
  int64_t worstGap = 0;  // for the report: how a busy machine spaced the points
  for (int dev = 0; dev < kDevices; ++dev) {
    const json wanted = expectedFields(dev);
    const auto pts = PointsOn(sub, topic(dev));
    for (const auto& p : pts) {
      if (p.fields != wanted) {
        ADD_FAILURE() << "d" << dev << " published a wrong point at " << p.timeMs;
        break;
      }
    }
    const e2e::ReadTally t = tally(dev);
    EXPECT_EQ(t.lost, 0) << "d" << dev << ": reads the PLC answered whose point never came: " << t.Summary();
    EXPECT_EQ(t.duplicated, 0) << "d" << dev << ": a read published more than once: " << t.Summary();
    // Polls may fall behind the period under load, but never stall behind
    // the writes: writes that took long had every device read meanwhile.
    if (writesEnd - writesStart >= 2000) {
      EXPECT_GT(atWritesEnd[dev].next, atStart[dev].next) << "d" << dev << " was not polled while the writes ran";
    }
    reads = reads + t;
    for (size_t i = 1; i < pts.size(); ++i)
      if (pts[i].timeMs >= writesStart) worstGap = std::max(worstGap, pts[i].timeMs - pts[i - 1].timeMs);
  }
  auto stats = plc.Stats();
  ASSERT_TRUE(stats);
  std::cout << fmt::format(
                   "FAULT write_load writes_ms={} {} worst_gap_ms={} threads_before={} threads_after={} "
                   "fds_before={} fds_after={} plc_reads={} plc_writes={} state={}",
                   writesEnd - writesStart, reads.Summary(), worstGap, threadsBefore, threadsAfter, fdsBefore, fdsAfter,
                   (*stats)["read"].get<int>(), (*stats)["write"].get<int>(), alive ? "alive" : "gone")
            << std::endl;
  EXPECT_TRUE(alive);
  EXPECT_EQ(reads.spoilt, 0) << "no fault was in force";
  EXPECT_EQ((*stats)["other"], 0) << stats->dump();
  EXPECT_EQ((*stats)["write"], kWrites) << stats->dump();
  EXPECT_LE(threadsAfter, threadsBefore);
  EXPECT_LE(fdsAfter, fdsBefore);
}

}  // namespace
}  // namespace plcfaults
