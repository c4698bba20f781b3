/*
 * Queues tasks under mu_ and runs them on one thread outside the lock, so a task may itself call
 * Post. Stop refuses new tasks but lets the queued ones finish.
 */
#include "sdk/mq/serial_executor.h"

#include <memory>

namespace mq {

// thread_ is declared last, so the mutex, condition and queue exist before run() uses them.
SerialExecutor::SerialExecutor(size_t capacity) : capacity_(capacity), thread_([this] { run(); }) {}

SerialExecutor::~SerialExecutor() { Stop(); }

bool SerialExecutor::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || (capacity_ && tasks_.size() >= capacity_)) return false;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

bool SerialExecutor::Drain(std::chrono::milliseconds limit) {
  // On the executor's own thread the wait would block the very task it waits for.
  if (thread_.get_id() == std::this_thread::get_id()) return false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
  }
  // Shared with the marker task, which may run after a timed-out Drain has returned.
  auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto flag = std::make_shared<bool>(false);
  const bool posted = Post([done, flag] {
    std::lock_guard lock(done->first);
    *flag = true;
    done->second.notify_all();
  });
  if (!posted) return false;  // full: the marker cannot queue behind the rest
  std::unique_lock lock(done->first);
  return done->second.wait_for(lock, limit, [&] { return *flag; });
}

void SerialExecutor::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  // A task may stop its own executor (a listener running the clean-up).
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
}

void SerialExecutor::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // Empty here implies stopping_, so the thread ends only once the queue is used up.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace mq
