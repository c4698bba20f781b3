#pragma once
// Scheduler of periodic jobs: one thread keeps every job's next tick in a
// min-heap, a bounded pool of workers runs the jobs. The thread count does
// not grow with the number of jobs.
//
// Jobs may share a lane (the driver's lane is a PLC connection): one job of a
// lane runs at a time, and a job whose lane is busy waits in the lane's queue
// without holding a worker. A lane whose last run took at least `slowRun` is
// slow; at most `slowWorkers` workers run jobs of slow lanes at once, and a
// job of a slow lane that finds no such worker free skips its tick. So lanes
// that hang cannot take every worker.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "sdk/core/result.h"
#include "sdk/core/thread_starter.h"
#include "sdk/core/time_source.h"
#include "scheduler/job.h"

namespace scheduler {

struct PoolOptions {
  size_t workers = 16;
  size_t slowWorkers = 8;  // at most `workers`
  core::Duration slowRun = std::chrono::seconds(2);
};

struct Lane {
  std::string name;
  bool busy = false;  // a job of the lane is running or handed to a worker
  bool slow = false;
  std::deque<std::shared_ptr<Job>> waiting;
  size_t jobs = 0;  // jobs that name the lane
};

class Timer {
 public:
  // Threads come from `starter` (std::thread when not set), time from `time`
  // (the steady clock when not set).
  explicit Timer(core::ThreadStarter starter = {}, PoolOptions options = {},
                 std::shared_ptr<core::TimeSource> time = nullptr);
  // Stops every job, waits for runs in progress and ends the threads.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Starts a job running `fn` every `period` (first run one period from now)
  // in `lane` (empty: a lane of its own). A period of zero or less cannot be
  // scheduled and is an error, and so is a first thread the system refuses;
  // neither leaves a job behind.
  core::Result<std::string> AddFunc(core::Duration period, std::function<void()> fn, const std::string& lane = {});
  void Remove(const std::string& id);
  // Stops all jobs; runs in progress complete, and no run starts after it.
  void Clear();
  size_t Size() const;

  // Threads the timer holds now (the scheduler and the workers).
  size_t Threads() const;
  // True when nothing is due, queued or running: the scheduler waits for a
  // later tick. For tests on a manual time source.
  bool Idle() const;
  // Waits (up to `limit` of real time) until Idle().
  bool WaitIdle(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Tick {
    core::TimePoint due;
    std::shared_ptr<Job> job;
    bool operator>(const Tick& o) const { return due > o.due; }
  };
  void schedulerLoop();
  void workerLoop();
  // Lock held: hands the job to a worker, queues it in its lane, or skips.
  void submit(const std::shared_ptr<Job>& job);
  // Lock held: one worker more if none is idle and the pool is not full.
  void growPool();
  // Lock held: the job stops; its lane forgets it when no run holds it.
  void stopJob(const std::shared_ptr<Job>& job);
  // Lock held: the job's run (or its turn) ended; the lane's next job goes.
  void release(const std::shared_ptr<Job>& job);
  void forgetLane(const std::shared_ptr<Lane>& lane);
  bool idleLocked() const;

  const PoolOptions options_;
  const std::shared_ptr<core::TimeSource> time_;
  core::ThreadStarter starter_;

  mutable std::mutex lock_;
  std::condition_variable schedCv_;  // a tick earlier than the awaited one, or stopping
  std::condition_variable workCv_;   // work for the workers, or stopping
  mutable std::condition_variable idleCv_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  std::map<std::string, std::shared_ptr<Lane>> lanes_;
  std::priority_queue<Tick, std::vector<Tick>, std::greater<>> ticks_;
  std::deque<std::shared_ptr<Job>> ready_;
  size_t idleWorkers_ = 0;
  size_t running_ = 0;
  size_t slowInUse_ = 0;
  bool stopping_ = false;
  std::thread scheduler_;
  std::vector<std::thread> workers_;
};

}  // namespace scheduler
