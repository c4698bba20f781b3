// The idle timer on a queue with a manual time source: re-arming postpones
// it, an earlier time wakes it, and it fires once per arming. Time moves only
// when the test says so; the test then waits until the queue has run what
// came due, so no margin of real time is involved.
#include "s7/idle_timer.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace std::chrono_literals;

class IdleTimerTest : public ::testing::Test {
 protected:
  // Moves time and waits until the queue has run what came due.
  void Advance(core::Duration d) {
    time_->Advance(d);
    ASSERT_TRUE(queue_->WaitIdle());
  }
  std::shared_ptr<core::ManualTime> time_ = std::make_shared<core::ManualTime>();
  std::shared_ptr<core::TimerQueue> queue_ = std::make_shared<core::TimerQueue>(time_);
};

TEST_F(IdleTimerTest, PostponedTimeIsHonouredAndAnEarlierOneFires) {
  std::atomic<int> runs{0};
  s7::IdleTimer timer([&] { ++runs; }, queue_);
  timer.Reset(20ms);
  timer.Reset(30s);  // postponed before it came due
  Advance(20ms);
  Advance(29s);
  EXPECT_EQ(runs.load(), 0);

  timer.Reset(1ms);  // earlier than the armed time: must wake the timer
  Advance(1ms);
  EXPECT_EQ(timer.Fired(), 1);
  EXPECT_EQ(runs.load(), 1);
  Advance(30s);
  EXPECT_EQ(runs.load(), 1) << "one run per arming";

  timer.Reset(1ms);  // armed again after firing
  Advance(1ms);
  EXPECT_EQ(timer.Fired(), 2);
}

// Every arming moves the time out again; without the re-arming it fires at
// 5 s, long before the 100 s this runs.
TEST_F(IdleTimerTest, FrequentReArmingKeepsItFromFiring) {
  std::atomic<int> runs{0};
  s7::IdleTimer timer([&] { ++runs; }, queue_);
  for (int i = 0; i < 100; ++i) {
    timer.Reset(5s);
    Advance(1s);
  }
  EXPECT_EQ(runs.load(), 0);
  Advance(4s);
  EXPECT_EQ(runs.load(), 1) << "the last arming still fires";
}

TEST_F(IdleTimerTest, DestroyingAnArmedTimerDoesNotRunIt) {
  std::atomic<int> runs{0};
  {
    s7::IdleTimer timer([&] { ++runs; }, queue_);
    timer.Reset(30s);
  }
  Advance(60s);
  EXPECT_EQ(runs.load(), 0);
}

// Many streams, one thread: each timer fires at its own time.
TEST_F(IdleTimerTest, TimersOfOneQueueFireInTheirOrder) {
  std::vector<int> order;
  std::mutex mu;
  std::vector<std::unique_ptr<s7::IdleTimer>> timers;
  for (int i = 0; i < 5; ++i) {
    timers.push_back(std::make_unique<s7::IdleTimer>(
        [&, i] {
          std::lock_guard lock(mu);
          order.push_back(i);
        },
        queue_));
  }
  for (int i = 0; i < 5; ++i) timers[static_cast<size_t>(i)]->Reset(std::chrono::seconds(5 - i));
  Advance(3s);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order, (std::vector<int>{4, 3, 2}));
  }
  Advance(2s);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{4, 3, 2, 1, 0}));
}

}  // namespace
