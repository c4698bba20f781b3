// The forwarder between the publishers, the store and the bus: runs of drops
// and their log lines, what leaves the store and when, the replay rate, and
// a store that cannot remove what the bus took.
#include "sdk/forward/forwarder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "fake_bus.h"
#include "sdk/logger/sink.h"
#include "support/brokers.h"

namespace forward {
namespace {

using namespace std::chrono_literals;
using testing::FakeBus;
using testsupport::TempDir;

// The default logger's lines, readable while other threads write.
class LogLines : public logger::Sink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> With(const std::string& text) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::Config cfg;
    cfg.Level = 4;
    logger::InitLoggerWithSink(cfg, log);
  }
  void TearDown() override { logger::InitLoggerWithSink(logger::Config{}, std::make_shared<logger::FileSink>(stderr)); }

  Options options(int64_t rate = 1000) {
    Options o;
    o.dir = dir.path() / "buf";
    o.replayRate = rate;
    o.timeout = 5s;
    o.expireEvery = 1h;
    return o;
  }
  // Messages kept before the forwarder starts, as a previous run left them.
  void keepBeforeStart(int n) {
    auto s = Store::Open(dir.path() / "buf", {});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    std::vector<Message> batch;
    for (int i = 0; i < n; ++i) batch.push_back(msg(i));
    ASSERT_TRUE((*s)->Append(batch, 1000).ok());
  }
  static Message msg(int i) {
    const std::string b = fmt::format("m{:03}", i);
    return Message{{"data", "p", "t", "d"}, core::Bytes(b.begin(), b.end())};
  }
  static std::vector<std::string> bodies(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(fmt::format("m{:03}", i));
    return out;
  }
  static bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  Forwarder::Outcome publish(Forwarder& f, int i) {
    const Message m = msg(i);
    return f.Publish(core::Context::Background(), m.topic, m.payload);
  }

  TempDir dir{"forwarder"};
  std::shared_ptr<LogLines> log = std::make_shared<LogLines>();
};

// Twelve messages into room for five while the bus is down: seven dropped in
// one run, whose start is logged once with the bound in force and whose end
// is logged once with the count, whatever ends it.
TEST_F(ForwarderTest, ARunOfDropsIsLoggedOnceWithItsCount) {
  enum class End { Replay, QuietExpiry, Stop };
  const std::pair<const char*, End> cases[] = {{"the bus back, the replay", End::Replay},
                                               {"an expiry period without drops", End::QuietExpiry},
                                               {"the stop", End::Stop}};
  for (auto [name, end] : cases) {
    SCOPED_TRACE(name);
    TempDir d("forwarder");
    auto bus = std::make_shared<FakeBus>();
    bus->SetUp(false);
    Options o = options();
    o.dir = d.path();
    o.limits.maxBytes = 5 * SizeOf(msg(0));
    // Long enough that the appends of the loop never leave a whole period
    // without a drop.
    if (end == End::QuietExpiry) o.expireEvery = 1s;
    auto f = Forwarder::Start(o, bus);
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(publish(*f, i).kept) << i;
    EXPECT_EQ(f->counters().dropped, 7u);

    if (end == End::Replay) bus->SetUp(true);
    if (end == End::Stop) f->Stop();
    ASSERT_TRUE(waitFor([&] { return !log->With("丢弃结束").empty(); })) << "the run's count was never logged";
    const auto starts = log->With("丢弃最旧的");
    const auto ends = log->With("丢弃结束");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_NE(ends[0].find("本轮共丢弃7条"), std::string::npos) << ends[0];
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_NE(starts[0].find(fmt::format("maxBytes={},", o.limits.maxBytes)), std::string::npos) << starts[0];
    EXPECT_EQ(f->counters().dropped, 7u);
    if (end == End::Replay) {
      ASSERT_TRUE(waitFor([&] { return f->counters().messages == 0; }));
      EXPECT_EQ(bus->Bodies(), bodies(7, 12));
    }
    f->Stop();
    EXPECT_EQ(log->With("丢弃结束").size(), 1u) << "the stop ended the run a second time";
    log = std::make_shared<LogLines>();
    SetUp();
  }
}

// A disk smaller than maxBytes lowers the bound; the first drop says which
// bound dropped, not the configured one.
TEST_F(ForwarderTest, TheFirstDropNamesTheBoundInForce) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  testsupport::Tmpfs tiny(dir.path() / "tiny", "size=256k");
  if (!tiny.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const auto& fs = tiny.path();
  auto bus = std::make_shared<FakeBus>();
  bus->SetUp(false);
  Options o = options();
  o.dir = fs;
  o.limits.maxBytes = 256ull << 20;
  auto f = Forwarder::Start(o, bus);
  const std::string pad(1000, 'x');
  for (int i = 0; i < 200 && f->counters().dropped == 0; ++i) {
    const std::string b = std::to_string(i) + pad;
    (void)f->Publish(core::Context::Background(), {"data", "p", "t", "d"}, core::Bytes(b.begin(), b.end()));
  }
  ASSERT_GT(f->counters().dropped, 0u);
  const auto starts = log->With("丢弃最旧的");
  ASSERT_EQ(starts.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(starts[0], m, std::regex(R"(maxBytes=(\d+))"))) << starts[0];
  EXPECT_LE(std::stoull(m[1]), 256u << 10) << starts[0];
  f->Stop();
}

// Each kept message leaves the store only after its own report, and a slice
// goes out whole before the first report comes: a bus that confirms after a
// round trip is not waited on once per message.
TEST_F(ForwarderTest, ASliceIsInFlightAtOnceAndLeavesTheStoreAfterItsReports) {
  keepBeforeStart(30);
  auto bus = std::make_shared<FakeBus>(10);  // 100 a second: slices of 10
  std::mutex mu;
  std::vector<uint64_t> keptAtFullWindow;
  std::shared_ptr<Forwarder> f;
  bus->OnFullWindow([&] {
    std::lock_guard lock(mu);
    keptAtFullWindow.push_back(f ? f->counters().messages : 0);
  });
  {
    std::lock_guard lock(mu);
    f = Forwarder::Start(options(100), bus);
  }
  ASSERT_TRUE(waitFor([&] { return f->counters().messages == 0; }));
  EXPECT_EQ(bus->MaxPending(), 10u);
  EXPECT_EQ(bus->Bodies(), bodies(0, 30));
  EXPECT_EQ(f->counters().replayed, 30u);
  f->Stop();
  std::lock_guard lock(mu);
  EXPECT_EQ(keptAtFullWindow, (std::vector<uint64_t>{30, 20, 10}));
}

// N kept messages at R a second take at least about N/R seconds (slowness
// only lengthens it), and a live message goes out at once beside them.
TEST_F(ForwarderTest, ReplayKeepsToItsRateAndLivePointsDoNotWait) {
  constexpr int kKept = 60;
  constexpr int kRate = 20;
  keepBeforeStart(kKept);
  auto bus = std::make_shared<FakeBus>();
  auto f = Forwarder::Start(options(kRate), bus);
  ASSERT_TRUE(waitFor([&] { return !bus->Delivered().empty(); }));
  const auto live = publish(*f, 999);
  EXPECT_TRUE(live.attempted && !live.busErr && !live.kept);
  ASSERT_TRUE(waitFor([&] { return f->counters().messages == 0; }));
  const auto sent = bus->Delivered();
  ASSERT_EQ(sent.size(), static_cast<size_t>(kKept + 1));
  std::vector<std::string> kept;
  size_t liveAt = sent.size();
  for (size_t i = 0; i < sent.size(); ++i) {
    std::string b(sent[i].message.payload.begin(), sent[i].message.payload.end());
    if (b == "m999") {
      liveAt = i;
    } else {
      kept.push_back(b);
    }
  }
  EXPECT_EQ(kept, bodies(0, kKept));
  EXPECT_LT(liveAt, sent.size() - 1) << "the live message waited for the replay";
  // Slices of two every 100 ms: the last leaves 2.9 s after the first.
  const auto took = sent.back().at - sent.front().at;
  EXPECT_GE(took, 2500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  f->Stop();
}

// Another connection holds the database's write lock while the replay runs:
// the bus took the slice, its removal fails. The slice must not be sent
// again and again, and counts as replayed only once removed.
TEST_F(ForwarderTest, AFailedRemovalPausesTheReplayInsteadOfResending) {
  constexpr int kKept = 20;
  keepBeforeStart(kKept);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / "buf" / "kept.sqlite").c_str(), &other), SQLITE_OK);
  struct Close {
    sqlite3* db;
    ~Close() { sqlite3_close(db); }
  } closeOther{other};
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);

  auto bus = std::make_shared<FakeBus>();
  auto f = Forwarder::Start(options(), bus);
  // The removal waits for the lock (five seconds), then fails.
  const bool paused = waitFor([&] { return !log->With("暂停补发").empty() || bus->Delivered().size() > kKept; }, 20s);
  const auto sentWhileLocked = bus->Bodies();
  const uint64_t replayedWhileLocked = f->counters().replayed;
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(paused) << "the removal neither failed nor resent";
  EXPECT_EQ(sentWhileLocked, bodies(0, kKept));
  EXPECT_EQ(replayedWhileLocked, 0u);

  ASSERT_TRUE(waitFor([&] { return f->counters().messages == 0; }));
  EXPECT_EQ(bus->Bodies(), bodies(0, kKept));
  EXPECT_EQ(f->counters().replayed, static_cast<uint64_t>(kKept));
  EXPECT_EQ(log->With("删除已恢复").size(), 1u);
  f->Stop();
}

}  // namespace
}  // namespace forward
