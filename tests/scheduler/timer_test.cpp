// The job timer on a manual time source: time moves only when a test says so,
// and the test waits until the timer has acted on it (WaitIdle), never for a
// stretch of real time.
#include "scheduler/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "sdk/logger/logger.h"
#include "sdk/logger/sink.h"

namespace scheduler {
namespace {

using namespace std::chrono_literals;

// Runs held inside until the test opens the gate; counts who is inside.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mu_);
    ++inside_;
    maxInside_ = std::max(maxInside_, inside_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --inside_;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return entered_ >= n; });
  }
  int Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  int MaxInside() {
    std::lock_guard lock(mu_);
    return maxInside_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int inside_ = 0, maxInside_ = 0, entered_ = 0;
};

// Counts runs and lets a test wait for a number of them.
class Counter {
 public:
  void Hit() {
    std::lock_guard lock(mu_);
    ++runs_;
    cv_.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return runs_ >= n; });
  }
  int Runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int runs_ = 0;
};

class TimerTest : public ::testing::Test {
 protected:
  // Moves time and waits until the timer has run what came due.
  void Advance(core::Duration d, Timer& t) {
    time_->Advance(d);
    ASSERT_TRUE(t.WaitIdle());
  }
  std::shared_ptr<core::ManualTime> time_ = std::make_shared<core::ManualTime>();
};

TEST_F(TimerTest, FirstRunComesOnePeriodAfterAddAndMissedTicksAreDropped) {
  std::atomic<int> runs{0};
  Timer t({}, {}, time_);
  auto id = t.AddFunc(100ms, [&] { ++runs; });
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(t.Size(), 1u);
  Advance(99ms, t);
  EXPECT_EQ(runs.load(), 0);
  Advance(1ms, t);
  EXPECT_EQ(runs.load(), 1);
  Advance(100ms, t);
  EXPECT_EQ(runs.load(), 2);
  // Three periods at once: one run, and the grid goes on from there.
  Advance(300ms, t);
  EXPECT_EQ(runs.load(), 3);
  Advance(99ms, t);
  EXPECT_EQ(runs.load(), 3);
  Advance(1ms, t);
  EXPECT_EQ(runs.load(), 4);
}

// A run longer than the period: the ticks meanwhile leave one run waiting,
// which starts as soon as the slow one ends; the runs never overlap.
TEST_F(TimerTest, SlowRunsNeverOverlapAndOneTickWaits) {
  Gate gate;
  Timer t({}, {}, time_);
  ASSERT_TRUE(t.AddFunc(100ms, [&] { gate.Pass(); }).ok());
  time_->Advance(100ms);
  ASSERT_TRUE(gate.WaitEntered(1));
  for (int i = 0; i < 3; ++i) {
    time_->Advance(100ms);
    ASSERT_TRUE(time_->AwaitSettled(1));  // the scheduler saw the tick
  }
  EXPECT_EQ(gate.Entered(), 1);
  gate.Open();
  ASSERT_TRUE(t.WaitIdle());
  EXPECT_EQ(gate.Entered(), 2);
  EXPECT_EQ(gate.MaxInside(), 1);
}

TEST_F(TimerTest, FaultsAreLoggedAndTheJobGoesOn) {
  auto out = std::make_shared<std::ostringstream>();
  logger::Config cfg;
  cfg.Format = "json";
  logger::InitLoggerWithSink(cfg, std::make_shared<logger::OstreamSink>(*out));
  int runs = 0;
  {
    Timer t({}, {}, time_);
    ASSERT_TRUE(t.AddFunc(5ms, [&] {
                   if (++runs % 2) throw std::runtime_error("boom");
                   throw 42;  // not an exception object either
                 }).ok());
    for (int i = 0; i < 4; ++i) Advance(5ms, t);
    EXPECT_EQ(runs, 4);
  }
  std::string log = out->str();
  logger::InitLoggerWithSink(cfg, std::make_shared<logger::FileSink>(stderr));
  EXPECT_NE(log.find("\"msg\":\"job panic:boom"), std::string::npos) << log;
  EXPECT_NE(log.find("\"msg\":\"job panic:unknown fault"), std::string::npos) << log;
  EXPECT_NE(log.find("\"msg\":\"stop job\",\"job\":\""), std::string::npos) << log;
}

TEST_F(TimerTest, ClearLetsTheRunningCallFinishAndStartsNoMore) {
  auto out = std::make_shared<std::ostringstream>();
  logger::Config cfg;
  cfg.Format = "json";
  logger::InitLoggerWithSink(cfg, std::make_shared<logger::OstreamSink>(*out));
  Gate gate;
  Timer t({}, {}, time_);
  ASSERT_TRUE(t.AddFunc(5ms, [&] { gate.Pass(); }).ok());
  time_->Advance(5ms);
  ASSERT_TRUE(gate.WaitEntered(1));
  time_->Advance(5ms);  // a tick waits behind the run
  ASSERT_TRUE(time_->AwaitSettled(1));
  t.Clear();
  EXPECT_EQ(t.Size(), 0u);
  EXPECT_EQ(out->str().find("stop job"), std::string::npos) << "logged before the run ended";
  gate.Open();
  ASSERT_TRUE(t.WaitIdle());
  Advance(50ms, t);
  EXPECT_EQ(gate.Entered(), 1);
  std::string log = out->str();
  logger::InitLoggerWithSink(cfg, std::make_shared<logger::FileSink>(stderr));
  EXPECT_NE(log.find("\"msg\":\"stop job\""), std::string::npos) << log;
}

TEST_F(TimerTest, RemoveStopsOneJobAndIgnoresUnknownIds) {
  std::atomic<int> keep{0}, gone{0};
  Timer t({}, {}, time_);
  auto keepId = t.AddFunc(5ms, [&] { ++keep; });
  auto goneId = t.AddFunc(5ms, [&] { ++gone; });
  ASSERT_TRUE(keepId.ok() && goneId.ok());
  Advance(5ms, t);
  t.Remove("no-such-job");
  EXPECT_EQ(t.Size(), 2u);
  t.Remove(*goneId);
  EXPECT_EQ(t.Size(), 1u);
  for (int i = 0; i < 3; ++i) Advance(5ms, t);
  EXPECT_EQ(keep.load(), 4);
  EXPECT_EQ(gone.load(), 1);
}

TEST_F(TimerTest, NonPositivePeriodIsRefused) {
  Timer t({}, {}, time_);
  for (auto period : {core::Duration::zero(), core::Duration(-std::chrono::milliseconds(1))}) {
    auto id = t.AddFunc(period, [] {});
    EXPECT_FALSE(id.ok());
  }
  EXPECT_EQ(t.Size(), 0u);
}

// The system may refuse the timer its threads: AddFunc says so and keeps no
// job, and the timer can still go away (a restart waits for that).
TEST_F(TimerTest, ARefusedThreadIsAnErrorAndLeavesNothingBehind) {
  std::atomic<int> refusals{1};
  auto t = std::make_unique<Timer>(
      [&](std::function<void()> fn) {
        if (refusals.fetch_sub(1) > 0) {
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return std::thread(std::move(fn));
      },
      PoolOptions{}, time_);
  std::atomic<int> runs{0};
  auto refused = t->AddFunc(5ms, [&] { ++runs; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "创建任务线程失败:" + std::make_error_code(std::errc::resource_unavailable_try_again).message());
  EXPECT_EQ(t->Size(), 0u);

  auto id = t->AddFunc(5ms, [&] { ++runs; });
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(t->Size(), 1u);
  Advance(5ms, *t);
  Advance(5ms, *t);
  EXPECT_EQ(runs.load(), 2);

  auto gone = std::async(std::launch::async, [&] { t.reset(); });
  EXPECT_EQ(gone.wait_for(5s), std::future_status::ready) << "the timer waits for a thread that never started";
}

// Jobs of one lane (one PLC connection) run one at a time; one that comes
// due while the lane is busy waits for its turn without a worker.
TEST_F(TimerTest, JobsOfOneLaneTakeTurnsWithoutHoldingWorkers) {
  Gate gate;
  Counter other;
  std::atomic<int> sameLane{0};
  Timer t({}, PoolOptions{.workers = 2, .slowWorkers = 2}, time_);
  ASSERT_TRUE(t.AddFunc(
                   100ms, [&] { gate.Pass(); }, "plc")
                  .ok());
  ASSERT_TRUE(t.AddFunc(
                   100ms, [&] { ++sameLane; }, "plc")
                  .ok());
  ASSERT_TRUE(t.AddFunc(
                   100ms, [&] { other.Hit(); }, "other")
                  .ok());
  time_->Advance(100ms);
  ASSERT_TRUE(gate.WaitEntered(1));
  ASSERT_TRUE(other.WaitFor(1));
  // The second worker stays free for the other lane, period after period.
  for (int i = 2; i <= 4; ++i) {
    time_->Advance(100ms);
    ASSERT_TRUE(other.WaitFor(i));
  }
  EXPECT_EQ(sameLane.load(), 0);
  gate.Open();
  ASSERT_TRUE(t.WaitIdle());
  EXPECT_EQ(other.Runs(), 4);
  EXPECT_GE(sameLane.load(), 1);
  EXPECT_EQ(gate.MaxInside(), 1);
  EXPECT_LE(t.Threads(), 3u);
}

// Lanes whose runs take long (PLCs that do not answer) share a few workers;
// the rest of the pool keeps serving the lanes that answer, and a slow lane
// without a free worker skips its tick instead of queueing.
TEST_F(TimerTest, SlowLanesCannotTakeEveryWorker) {
  Gate first, second;
  std::atomic<Gate*> gate{&first};
  Counter healthy;
  Timer t({}, PoolOptions{.workers = 3, .slowWorkers = 1, .slowRun = 1s}, time_);
  for (const char* lane : {"hung1", "hung2", "hung3"}) {
    ASSERT_TRUE(t.AddFunc(
                     100ms, [&] { gate.load()->Pass(); }, lane)
                    .ok());
  }
  ASSERT_TRUE(t.AddFunc(
                   100ms, [&] { healthy.Hit(); }, "ok")
                  .ok());
  // The timer cannot know yet: three hung runs hold all three workers, and
  // they last a second.
  time_->Advance(100ms);
  ASSERT_TRUE(first.WaitEntered(3));
  time_->Advance(1s);
  ASSERT_TRUE(time_->AwaitSettled(1));
  gate = &second;
  first.Open();
  // Now the lanes are known slow: one of them gets the one slow worker, the
  // others skip; the healthy lane runs every period.
  // The healthy job ran or waited in the first period, and waited through
  // the long one: two runs in all.
  ASSERT_TRUE(second.WaitEntered(1));
  ASSERT_TRUE(healthy.WaitFor(2));
  for (int i = 1; i <= 10; ++i) {
    time_->Advance(100ms);
    ASSERT_TRUE(healthy.WaitFor(2 + i)) << "period " << i;
  }
  EXPECT_EQ(second.Entered(), 1);
  EXPECT_EQ(second.MaxInside(), 1);
  second.Open();
  ASSERT_TRUE(t.WaitIdle());
}

TEST_F(TimerTest, ThreadsDoNotGrowWithTheNumberOfJobs) {
  std::atomic<int> runs{0};
  Timer t({}, PoolOptions{.workers = 4, .slowWorkers = 2}, time_);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(t.AddFunc(10ms, [&] { ++runs; }).ok());
  Advance(10ms, t);
  Advance(10ms, t);
  EXPECT_EQ(runs.load(), 2000);
  EXPECT_LE(t.Threads(), 5u);
}

TEST(JobIdTest, IdsAreVersion4UuidsAndUnique) {
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = NewJobId();
    ASSERT_TRUE(std::regex_match(id, uuid)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace scheduler
