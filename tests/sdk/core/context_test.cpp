/*
 * Exercises contexts derived from one another, starting at Background: a derivation adds a cancel,
 * a deadline or a value, and the end of a parent reaches what was derived from it, not the other
 * way round. The outcome is read through Done, Err, Wait and WaitFor, and the first reason
 * recorded stays. Cancel functions come back through an out parameter, for which nullptr is
 * accepted when the caller won't cancel.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sdk/core/context.h"

namespace core {
namespace {

using namespace std::chrono_literals;

inline const ContextKey kTable{"table"};
inline const ContextKey kDevice{"device"};

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, DeadlineExceeded) {
  std::function<void()> cancel;
  Context ctx = WithTimeout(Context::Background(), 5ms, &cancel);
  CancelGuard guard(cancel);
  ASSERT_TRUE(ctx.Deadline());
  ctx.Wait();  // returns once the deadline has passed
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err(), DeadlineExceeded());
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");

  // A deadline that already lies in the past needs no wait: Err reports it right after the
  // derivation.
  Context past = WithDeadline(Context::Background(), Clock::now() - 1s, nullptr);
  EXPECT_EQ(past.Err(), DeadlineExceeded());
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
  // One fixed time point serves the whole test, so deadlines can be compared for equality. Ten
  // hours from now is later than the parent's one hour, so the child takes the parent's; one
  // minute before it is earlier and wins.
  TimePoint soon = Clock::now() + 1h;
  Context parent = WithDeadline(Context::Background(), soon, nullptr);
  Context later = WithTimeout(parent, 10h, nullptr);
  EXPECT_EQ(*later.Deadline(), soon);
  Context earlier = WithDeadline(parent, soon - 1min, nullptr);
  EXPECT_EQ(*earlier.Deadline(), soon - 1min);
  EXPECT_EQ(*parent.WithValue(kTable, 1).Deadline(), soon);
}

TEST(Context, HugeTimeoutDoesNotWrapIntoThePast) {
  std::function<void()> cancel;
  // Adding the largest duration to the current time would overflow, so the deadline is expected to
  // be clamped to the largest time point.
  Context ctx = WithTimeout(Context::Background(), Duration::max(), &cancel);
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(*ctx.Deadline(), TimePoint::max());
  cancel();
  // The context is already cancelled, so this returns true at once; the huge timeout has to get
  // through the same sum of now and duration unharmed.
  EXPECT_TRUE(ctx.WaitFor(Duration::max()));
  EXPECT_EQ(WithTimeout(Context::Background(), -1s, nullptr).Err(), DeadlineExceeded());
}

TEST(Context, CancelPropagatesToChildrenOnly) {
  std::function<void()> cancelParent, cancelChild, cancelSibling;
  Context parent = WithCancel(Context::Background(), &cancelParent);
  // The value link sits between parent and child on purpose: cancellation has to pass through a
  // context that has no cancel function of its own.
  Context child = WithCancel(parent.WithValue(kTable, std::string("t")), &cancelChild);
  Context sibling = WithCancel(parent, &cancelSibling);
  Context grandchild = child.WithValue(kDevice, std::string("d"));

  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancelParent();
  cancelParent();  // calling again is harmless
  EXPECT_EQ(parent.Err(), Canceled());
  EXPECT_EQ(sibling.Err(), Canceled());
  EXPECT_EQ(sibling.Err().Message(), "context canceled");
  // Derived after the cancel: done at once.
  EXPECT_TRUE(WithCancel(parent, nullptr).Done());
  // The parent has already ended the sibling, so its own cancel comes second and must be accepted
  // too.
  cancelSibling();
}

TEST(Context, FirstReasonSticks) {
  // Cancelled before the deadline: stays "canceled" after the deadline passes.
  std::function<void()> cancel;
  Context early = WithTimeout(Context::Background(), 5ms, &cancel);
  cancel();
  // This unrelated context starts later and lasts longer, 10 ms against 5 ms, so the deadline of
  // the first one has surely passed when the wait ends.
  WithTimeout(Context::Background(), 10ms, nullptr).Wait();
  EXPECT_EQ(early.Err(), Canceled());

  // Cancelled after the deadline passed: reports the deadline.
  std::function<void()> cancelLate;
  Context late = WithTimeout(Context::Background(), 1ms, &cancelLate);
  // Without this wait the cancel could come before the deadline and record the other reason.
  late.Wait();
  cancelLate();
  EXPECT_EQ(late.Err(), DeadlineExceeded());
  EXPECT_EQ(WithCancel(late, nullptr).Err(), DeadlineExceeded());
}

TEST(Context, WaitForReturnsEarlyOnCancelFromAnotherThread) {
  std::function<void()> cancel;
  Context ctx = WithCancel(Context::Background(), &cancel);
  Context waiter = ctx.WithValue(kTable, 1);
  std::atomic<bool> started{false};
  // A plain bool is enough because the main thread reads it after the join, which orders the write
  // before the read.
  bool done = false;
  auto begin = Clock::now();
  std::thread t([&] {
    started = true;
    done = waiter.WaitFor(1h);
  });
  while (!started) std::this_thread::yield();
  // The thread has started but may not be inside WaitFor yet. Both orders must give true: either
  // the cancel wakes the wait, or the wait finds the context already done.
  cancel();
  t.join();
  EXPECT_TRUE(done);
  EXPECT_LT(Clock::now() - begin, 1h);
}

TEST(Context, CancelFromManyThreadsAtOnce) {
  std::function<void()> cancel;
  Context ctx = WithCancel(Context::Background(), &cancel);
  std::vector<Context> children;
  for (int i = 0; i < 50; ++i) children.push_back(WithCancel(ctx, nullptr));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { cancel(); });
  std::vector<std::thread> waiters;
  // The lambda refers to the element inside the vector, so children must not grow or be destroyed
  // until the waiters are joined.
  for (auto& c : children) waiters.emplace_back([&c] { c.Wait(); });
  for (auto& t : threads) t.join();
  for (auto& t : waiters) t.join();
  for (auto& c : children) EXPECT_EQ(c.Err(), Canceled());
}

TEST(Context, ValuesShadowAlongTheChain) {
  Context base = Context::Background().WithValue(kTable, std::string("t1"));
  Context shadow = base.WithValue(kTable, std::string("t2")).WithValue(kDevice, 7);
  ASSERT_NE(shadow.ValueAs<std::string>(kTable), nullptr);
  EXPECT_EQ(*shadow.ValueAs<std::string>(kTable), "t2");
  EXPECT_EQ(*base.ValueAs<std::string>(kTable), "t1");
  EXPECT_EQ(*shadow.ValueAs<int>(kDevice), 7);
  // Deriving leaves the base as it was: the device value added further down the chain can't be
  // seen from here.
  EXPECT_EQ(base.Value(kDevice), nullptr);
  EXPECT_EQ(shadow.ValueAs<int>(kTable), nullptr);  // wrong type
  // A key with the same name but another address is another key.
  const ContextKey other{"table"};
  EXPECT_EQ(shadow.Value(other), nullptr);
  // Values survive derivation through cancel and deadline.
  Context derived = WithTimeout(WithCancel(shadow, nullptr), 1h, nullptr);
  EXPECT_EQ(*derived.ValueAs<std::string>(kTable), "t2");
}

TEST(Context, WithoutValuesKeepsOnlyTheCancellation) {
  std::function<void()> cancel;
  Context ctx = WithTimeout(Context::Background().WithValue(kTable, 1), 1h, &cancel);
  Context bare = ctx.WithoutValues();
  EXPECT_EQ(bare.Value(kTable), nullptr);
  // The deadline is dropped from view along with the values, yet the link to the source stays, so
  // the cancel below still arrives with its reason.
  EXPECT_FALSE(bare.Deadline());
  EXPECT_FALSE(bare.Done());
  cancel();
  EXPECT_EQ(bare.Err(), Canceled());
}

TEST(Context, CancelGuardCancelsOnScopeExit) {
  // Declared outside the block so that it outlives the guard and can be examined afterwards.
  Context ctx;
  {
    std::function<void()> cancel;
    ctx = WithCancel(Context::Background(), &cancel);
    // Locals are destroyed in reverse order, so the guard runs while the cancel function declared
    // before it still exists.
    CancelGuard guard(cancel);
    EXPECT_FALSE(ctx.Done());
  }
  EXPECT_EQ(ctx.Err(), Canceled());
}

}  // namespace
}  // namespace core
