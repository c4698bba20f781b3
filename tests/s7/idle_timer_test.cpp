// The idle timer: re-arming postpones it, an earlier time wakes it, and it
// fires once per arming. The margins are seconds wide so that a loaded
// machine cannot make a postponed timer fire.
#include "s7/idle_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 20000 && !cond(); ++i) std::this_thread::sleep_for(1ms);
  return cond();
}

TEST(IdleTimer, PostponedTimeIsHonouredAndAnEarlierOneFires) {
  std::atomic<int> runs{0};
  s7::IdleTimer timer([&] { ++runs; });
  timer.Reset(20ms);
  timer.Reset(30s);  // postponed before it came due
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(runs.load(), 0);

  timer.Reset(1ms);  // earlier than the armed time: must wake the timer
  ASSERT_TRUE(eventually([&] { return timer.Fired() == 1; }));
  EXPECT_EQ(runs.load(), 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), 1) << "one run per arming";

  timer.Reset(1ms);  // armed again after firing
  ASSERT_TRUE(eventually([&] { return timer.Fired() == 2; }));
}

TEST(IdleTimer, FrequentReArmingKeepsItFromFiring) {
  std::atomic<int> runs{0};
  s7::IdleTimer timer([&] { ++runs; });
  for (int i = 0; i < 100; ++i) {
    timer.Reset(5s);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(runs.load(), 0);
}

TEST(IdleTimer, DestroyingAnArmedTimerDoesNotRunIt) {
  std::atomic<int> runs{0};
  {
    s7::IdleTimer timer([&] { ++runs; });
    timer.Reset(30s);
  }
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
