#pragma once
// Runs posted tasks one at a time, in order, on its own thread. Used to keep
// user code (listeners, handlers) off a client library's network thread, where
// waiting for a broker reply would deadlock.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace mq {

class SerialExecutor {
 public:
  SerialExecutor();
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // Tasks posted after Stop are dropped.
  void Post(std::function<void()> task);
  // Waits (at most `limit`) until the tasks posted so far have run.
  bool Drain(std::chrono::milliseconds limit);
  // Runs the queued tasks, then ends the thread; safe to call twice.
  void Stop();

 private:
  void run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace mq
