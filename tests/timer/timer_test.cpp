/*
 * Exercises Timer and NewJobId with real threads and short periods. Jobs report through a
 * RunCounter, and tests wait for a number of runs instead of sleeping for a guessed time. Where
 * final counts or logs matter, the Timer lives in an inner block: its destructor waits for the job
 * threads, so what is read after the block no longer changes. Counters are declared before those
 * blocks because the jobs hold references to them.
 */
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
#include "timer/timer.h"

namespace timer {
namespace {

using namespace std::chrono_literals;

// Counts runs and lets a test wait for a number of them.
class RunCounter {
 public:
  void Hit() {
    {
      std::lock_guard lock(mu_);
      ++runs_;
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a held
    // mutex.
    cv_.notify_all();
  }
  // Returns false when the limit passes first. The predicate is checked before waiting, so runs
  // that happened earlier count too.
  bool WaitFor(int n, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return runs_ >= n; });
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

TEST(TimerTest, FirstRunComesOnePeriodAfterAddAndRepeats) {
  RunCounter counter;
  std::atomic<int64_t> firstRunNs{0};
  Timer t;
  // Taken before AddFunc, so the measured time cannot come out shorter than the real wait. Only a
  // lower bound is checked, which a slow machine cannot break.
  auto added = std::chrono::steady_clock::now();
  auto id = t.AddFunc(50ms, [&] {
    // Zero means no run has been noted yet; later runs leave the first time in place.
    if (firstRunNs == 0) firstRunNs = (std::chrono::steady_clock::now() - added).count();
    counter.Hit();
  });
  ASSERT_TRUE(id.ok()) << id.error().Message();
  ASSERT_TRUE(counter.WaitFor(3));
  EXPECT_GE(firstRunNs.load(), std::chrono::nanoseconds(50ms).count());
  EXPECT_EQ(t.Size(), 1u);
}

// A run takes 20 ms against a period of 5 ms, so several periods pass during one run. Two runs at
// once would raise maxInside to 2.
TEST(TimerTest, SlowRunsNeverOverlapAndKeepGoing) {
  RunCounter counter;
  std::atomic<int> inside{0}, maxInside{0};
  {
    Timer t;
    ASSERT_TRUE(t.AddFunc(5ms, [&] {
                   int now = ++inside;
                   int prev = maxInside.load();
                   // Raises the maximum without a lock. A failed exchange reloads prev, so the
                   // loop ends once the value is stored or another thread has stored one at least
                   // as high.
                   while (now > prev && !maxInside.compare_exchange_weak(prev, now)) {}
                   std::this_thread::sleep_for(20ms);
                   --inside;
                   counter.Hit();
                 }).ok());
    ASSERT_TRUE(counter.WaitFor(4));
  }
  EXPECT_EQ(maxInside.load(), 1);
}

TEST(TimerTest, FaultsAreLoggedAndTheJobGoesOn) {
  auto out = std::make_shared<std::ostringstream>();
  logger::Config cfg;
  cfg.Format = "json";
  // The sink writes to *out from the job threads, so the text is read only after the Timer is
  // gone.
  logger::InitLoggerWithSink(cfg, std::make_shared<logger::OstreamSink>(*out));
  RunCounter counter;
  {
    Timer t;
    ASSERT_TRUE(t.AddFunc(5ms, [&] {
                   counter.Hit();
                   // Odd runs throw an exception object and even runs an int: 1 and 3 give "boom",
                   // 2 and 4 the unknown fault. Waiting for four runs therefore covers both log
                   // lines.
                   if (counter.Runs() % 2) throw std::runtime_error("boom");
                   throw 42;  // not an exception object either
                 }).ok());
    // EXPECT, not ASSERT, so that a timeout still reaches the line that puts the logger back on
    // stderr.
    EXPECT_TRUE(counter.WaitFor(4));
  }
  std::string log = out->str();
  // Replaces the sink that refers to out before that stream goes away with the test.
  logger::InitLoggerWithSink(cfg, std::make_shared<logger::FileSink>(stderr));
  EXPECT_NE(log.find("\"msg\":\"job panic:boom"), std::string::npos) << log;
  EXPECT_NE(log.find("\"msg\":\"job panic:unknown fault"), std::string::npos) << log;
  EXPECT_NE(log.find("\"msg\":\"stop job\",\"job\":\""), std::string::npos) << log;
}

TEST(TimerTest, ClearLetsTheRunningCallFinishAndStartsAtMostOneMore) {
  RunCounter counter;
  std::atomic<bool> inRun{false};
  std::atomic<int> completed{0};
  int atClear = 0;
  {
    Timer t;
    ASSERT_TRUE(t.AddFunc(5ms, [&] {
                   inRun = true;
                   counter.Hit();
                   std::this_thread::sleep_for(30ms);
                   ++completed;
                   inRun = false;
                 }).ok());
    ASSERT_TRUE(counter.WaitFor(1));
    // Read before Clear, so a run that starts between the two calls is the one extra allowed
    // below: with 1 here, 2 passes and 3 fails.
    atClear = counter.Runs();
    t.Clear();
    EXPECT_EQ(t.Size(), 0u);
    // The destructor waits for the job threads, so the counts below are final.
  }
  EXPECT_FALSE(inRun.load());
  // Hit counts at the start of a run and completed at its end, so equal numbers mean no run was
  // cut short.
  EXPECT_EQ(completed.load(), counter.Runs());
  EXPECT_LE(counter.Runs(), atClear + 1);
}

TEST(TimerTest, RemoveStopsOneJobAndIgnoresUnknownIds) {
  RunCounter keep, gone;
  int goneAtRemove = 0;
  {
    Timer t;
    auto keepId = t.AddFunc(5ms, [&] { keep.Hit(); });
    auto goneId = t.AddFunc(5ms, [&] { gone.Hit(); });
    ASSERT_TRUE(keepId.ok() && goneId.ok());
    ASSERT_TRUE(gone.WaitFor(1));
    t.Remove("no-such-job");
    EXPECT_EQ(t.Size(), 2u);
    t.Remove(*goneId);
    // Read once Remove has returned; one further run is still accepted. The other job must gain
    // three runs from here, which shows that it was not stopped as well.
    goneAtRemove = gone.Runs();
    EXPECT_EQ(t.Size(), 1u);
    int keepAtRemove = keep.Runs();
    EXPECT_TRUE(keep.WaitFor(keepAtRemove + 3));
  }
  EXPECT_LE(gone.Runs(), goneAtRemove + 1);
}

TEST(TimerTest, NonPositivePeriodIsRefused) {
  Timer t;
  // Zero and -1 ms cover both sides of the refusal, and Size() then shows that no job was kept.
  for (auto period : {core::Duration::zero(), core::Duration(-std::chrono::milliseconds(1))}) {
    auto id = t.AddFunc(period, [] {});
    EXPECT_FALSE(id.ok());
  }
  EXPECT_EQ(t.Size(), 0u);
}

// The system may refuse a job its thread: AddFunc says so, keeps no job and
// counts no thread, so the timer can still go away (a restart waits for that).
TEST(TimerTest, ARefusedThreadIsAnErrorAndLeavesNothingBehind) {
  std::atomic<int> refusals{1};
  auto t = std::make_unique<Timer>([&](std::function<void()> fn) {
    // fetch_sub returns the value before the subtraction: the first call sees 1 and throws, the
    // second sees 0 and starts a real thread.
    if (refusals.fetch_sub(1) > 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(fn));
  });
  RunCounter counter;
  auto refused = t->AddFunc(5ms, [&] { counter.Hit(); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "创建任务线程失败:" + std::make_error_code(std::errc::resource_unavailable_try_again).message());
  EXPECT_EQ(t->Size(), 0u);

  // The same timer must accept a job after the refusal, not only report the error.
  auto id = t->AddFunc(5ms, [&] { counter.Hit(); });
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(t->Size(), 1u);
  EXPECT_TRUE(counter.WaitFor(2));

  // Destroyed on another thread so that this one can time it: a destructor still waiting after 5 s
  // is reported as a failure.
  auto gone = std::async(std::launch::async, [&] { t.reset(); });
  EXPECT_EQ(gone.wait_for(5s), std::future_status::ready) << "the timer waits for a thread that never started";
}

TEST(JobIdTest, IdsAreVersion4UuidsAndUnique) {
  // The fixed 4 is the UUID version and [89ab] the variant. The set drops duplicates, so 1000
  // entries mean 1000 different ids.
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
}  // namespace timer
