#include "sdk/mq/serial_executor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace mq {
namespace {

// A gate the first task waits at, so the ones after it stay queued.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;

  void pass() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
  }
  void waitEntered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(SerialExecutorTest, ABoundedBacklogDropsTheNewestTasksAndRunsTheRestInOrder) {
  SerialExecutor ex(2);
  Gate gate;
  std::mutex mu;
  std::vector<int> ran;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mu);
      ran.push_back(n);
    };
  };
  ASSERT_TRUE(ex.Post([&] { gate.pass(); }));
  gate.waitEntered();  // running, so no longer waiting in the backlog
  EXPECT_TRUE(ex.Post(record(1)));
  EXPECT_TRUE(ex.Post(record(2)));
  EXPECT_FALSE(ex.Post(record(3)));                      // two already wait
  EXPECT_FALSE(ex.Drain(std::chrono::milliseconds(0)));  // no room for the marker either
  gate.release();
  ex.Stop();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_FALSE(ex.Post(record(4)));  // after Stop
}

TEST(SerialExecutorTest, WithoutACapacityNothingIsDropped) {
  SerialExecutor ex;
  Gate gate;
  int count = 0;
  ASSERT_TRUE(ex.Post([&] { gate.pass(); }));
  gate.waitEntered();
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(ex.Post([&] { ++count; }));
  gate.release();
  EXPECT_TRUE(ex.Drain(std::chrono::seconds(30)));
  EXPECT_EQ(count, 1000);
}

}  // namespace
}  // namespace mq
