#pragma once
// Scheduler of periodic jobs, one thread per job.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sdk/core/context.h"
#include "sdk/core/result.h"
#include "timer/job.h"

namespace timer {

class Timer {
 public:
  // Job threads come from `starter` (std::thread when not set).
  explicit Timer(core::ThreadStarter starter = {});
  // Stops every job and waits for their threads to end.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Starts a job running `fn` every `period` (first run one period from now).
  // A period of zero or less cannot be scheduled and is an error, and so is a
  // thread the system refuses; neither leaves a job behind.
  core::Result<std::string> AddFunc(core::Duration period, std::function<void()> fn);
  void Remove(const std::string& id);
  // Stops all jobs; runs in progress complete, their threads end after them.
  void Clear();
  size_t Size() const;

 private:
  struct Threads;  // counts live job threads so the destructor can wait
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  std::shared_ptr<Threads> threads_;
  core::ThreadStarter starter_;
};

}  // namespace timer
