/*
 * Checks how a bus runs its connection listeners and how the serial executor runs posted tasks.
 * Recorder listeners append to one shared log, from which the order of calls is read, and a stub
 * bus fills the reference they receive. The executor tests post small tasks and use Stop or Drain
 * as the point after which the results can be read.
 */
#include "sdk/mq/callbacks.h"

#include <gtest/gtest.h>

#include "sdk/mq/serial_executor.h"

#include <atomic>

namespace mq {
namespace {

// Does nothing and reports success; the listeners in these tests ignore the bus they are handed.
class NullBus : public MQ {
 public:
  void AddCallback(std::shared_ptr<Callback>) override {}
  core::Error Consume(const core::Context&, const std::vector<std::string>&, int, Handler) override { return {}; }
  core::Error Publish(const core::Context&, const std::vector<std::string>&, const core::Bytes&) override { return {}; }
  core::Error UnSubscription(const core::Context&, const std::vector<std::string>&) override { return {}; }
};

class Recorder : public Callback {
 public:
  // The log is borrowed and must outlive the recorder. With fail set, a call is still logged
  // before it returns an error such as "x refused".
  Recorder(std::vector<std::string>* log, std::string name, bool fail = false)
      : log_(log), name_(std::move(name)), fail_(fail) {}
  core::Error Connect(MQ&) override { return record("connect"); }
  core::Error Lost(MQ&) override { return record("lost"); }

 private:
  core::Error record(const std::string& what) {
    log_->push_back(name_ + ":" + what);
    return fail_ ? core::New(name_ + " refused") : core::Error();
  }
  std::vector<std::string>* log_;
  std::string name_;
  bool fail_;
};

TEST(CallbackList, RunsListenersInRegistrationOrder) {
  NullBus bus;
  std::vector<std::string> log;
  CallbackList list;
  list.Add(std::make_shared<Recorder>(&log, "a"));
  list.Add(std::make_shared<Recorder>(&log, "b"));
  list.RunLost(bus);
  list.RunConnect(bus);
  EXPECT_EQ(log, (std::vector<std::string>{"a:lost", "b:lost", "a:connect", "b:connect"}));
}

TEST(CallbackListDeathTest, AFailingListenerEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  NullBus bus;
  std::vector<std::string> log;
  CallbackList list;
  list.Add(std::make_shared<Recorder>(&log, "x", true));
  // The exit happens in a child process, so the parent goes on and can try RunLost on the same
  // list.
  EXPECT_EXIT(list.RunConnect(bus), ::testing::ExitedWithCode(1), "connect callback err, x refused");
  EXPECT_EXIT(list.RunLost(bus), ::testing::ExitedWithCode(1), "lost callback err, x refused");
}

TEST(SerialExecutor, RunsTasksInOrderAndDrainsOnStop) {
  std::vector<int> seen;
  {
    SerialExecutor ex;
    // The push needs no lock: tasks run one after another, and seen is read only after Stop has
    // let the queued ones finish.
    for (int i = 0; i < 100; ++i) ex.Post([&seen, i] { seen.push_back(i); });
    ex.Stop();
    ex.Post([&seen] { seen.push_back(-1); });  // after Stop: dropped
  }
  // Must hold before the loop indexes seen; a late task that ran would make it 101.
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

}  // namespace
}  // namespace mq

namespace mq {
namespace {

TEST(SerialExecutor, DrainWaitsForTasksPostedBefore) {
  SerialExecutor ex;
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) ex.Post([&ran] { ++ran; });
  // Returns as soon as the earlier tasks are done; the 60 seconds are just a ceiling for a slow
  // machine.
  ASSERT_TRUE(ex.Drain(std::chrono::seconds(60)));
  EXPECT_EQ(ran.load(), 10);
}

}  // namespace
}  // namespace mq
