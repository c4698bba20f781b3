/*
 * Fills a bound on slots and watches what one more Acquire does: it blocks until a Release frees a
 * slot, or returns false once its context ends by deadline or by cancel. InUse is read afterwards
 * to show that a wait that gave up took nothing.
 */
#include "sdk/mq/send_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(SendSlots, TakesUpToItsLimitThenWaitsForARelease) {
  mq::SendSlots slots(2);
  core::Context ctx;
  ASSERT_TRUE(slots.Acquire(ctx));
  ASSERT_TRUE(slots.Acquire(ctx));
  EXPECT_EQ(slots.InUse(), 2u);

  std::atomic<bool> got{false};
  std::thread third([&] { got = slots.Acquire(ctx); });
  // Gives the third thread time to reach its wait; if it starts late, the check below still holds.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(got.load()) << "a third slot was taken while two were in use";
  slots.Release();
  third.join();
  EXPECT_TRUE(got.load());
  // One slot was released and one taken, so the count is back at the limit.
  EXPECT_EQ(slots.InUse(), 2u);
}

TEST(SendSlots, AFullBoundGivesUpWhenTheContextEnds) {
  mq::SendSlots slots(1);
  ASSERT_TRUE(slots.Acquire(core::Context()));

  std::function<void()> cancel;
  // Taken before the deadline is set: the wait may not end before it.
  const auto began = std::chrono::steady_clock::now();
  auto shortLived = core::WithTimeout(core::Context(), 150ms, &cancel);
  EXPECT_FALSE(slots.Acquire(shortLived));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 150ms);
  cancel();

  auto cancelled = core::WithCancel(core::Context(), &cancel);
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  EXPECT_FALSE(slots.Acquire(cancelled));
  canceller.join();
  EXPECT_EQ(slots.InUse(), 1u);

  // A release with nothing in use cannot open a second slot.
  slots.Release();
  slots.Release();
  EXPECT_EQ(slots.InUse(), 0u);
  ASSERT_TRUE(slots.Acquire(core::Context()));
  // The only slot is taken again, so a context with no time left has to be refused.
  auto expired = core::WithTimeout(core::Context(), 0ms, &cancel);
  EXPECT_FALSE(slots.Acquire(expired));
  cancel();
}

}  // namespace
