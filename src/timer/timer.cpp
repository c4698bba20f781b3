/*
 * Runs periodic jobs, keeping the listed ones in a map under lock_ and the number of live threads
 * in a separate counter shared with those threads. AddFunc lists and counts a job before starting
 * it; Remove and Clear only cancel and unlist, without waiting. The destructor cancels everything,
 * then blocks until the counter is back to zero.
 */
#include "timer/timer.h"

#include <fmt/format.h>

namespace timer {

struct Timer::Threads {
  std::mutex mu;
  std::condition_variable cv;
  int live = 0;
};

Timer::Timer(core::ThreadStarter starter)
    : threads_(std::make_shared<Threads>()), starter_(core::StarterOr(std::move(starter))) {}

// Must not run on a job's own thread, which would then wait for itself to end.
Timer::~Timer() {
  Clear();
  std::unique_lock lock(threads_->mu);
  threads_->cv.wait(lock, [&] { return threads_->live == 0; });
}

core::Result<std::string> Timer::AddFunc(core::Duration period, std::function<void()> fn) {
  if (period <= core::Duration::zero()) {
    return core::Errorf("non-positive interval for NewTicker: {}ns",
                        std::chrono::duration_cast<std::chrono::nanoseconds>(period).count());
  }
  auto job = Job::NewJob(period);
  {
    std::lock_guard lock(lock_);
    jobs_[job->id()] = job;
  }
  {
    std::lock_guard lock(threads_->mu);
    ++threads_->live;
  }
  // Captures the shared counter rather than the Timer: notify_all comes after the unlock, when a
  // waiting destructor may already have finished.
  auto exited = [threads = threads_] {
    {
      std::lock_guard lock(threads->mu);
      --threads->live;
    }
    threads->cv.notify_all();
  };
  if (auto err = job->start(std::move(fn), exited, starter_)) {
    // No thread will count itself out, and the job must not stay listed.
    exited();
    std::lock_guard lock(lock_);
    jobs_.erase(job->id());
    return err;
  }
  return job->id();
}

void Timer::Remove(const std::string& id) {
  std::lock_guard lock(lock_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  it->second->stop();
  jobs_.erase(it);
}

void Timer::Clear() {
  std::lock_guard lock(lock_);
  for (auto& [id, job] : jobs_) job->stop();
  jobs_.clear();
}

size_t Timer::Size() const {
  std::lock_guard lock(lock_);
  return jobs_.size();
}

}  // namespace timer
