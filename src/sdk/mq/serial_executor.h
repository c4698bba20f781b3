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
  // At most `capacity` tasks wait at once (0: no limit). A consumer that
  // cannot keep up then loses the newest tasks instead of the process
  // growing without end.
  explicit SerialExecutor(size_t capacity = 0);
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // False when the task was dropped: posted after Stop, or with `capacity`
  // tasks already waiting.
  bool Post(std::function<void()> task);
  // Waits (at most `limit`) until the tasks posted so far have run.
  bool Drain(std::chrono::milliseconds limit);
  // Runs the queued tasks, then ends the thread; safe to call twice.
  void Stop();

 private:
  void run();
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace mq
