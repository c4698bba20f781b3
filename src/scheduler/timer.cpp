/*
 * Runs periodic functions on a bounded set of threads under one mutex. The scheduler loop takes a
 * due tick off the heap, pushes the job's next one and passes the job to submit, which parks it in
 * its lane, skips it or queues it for a worker. A worker runs the function with the mutex
 * released; release then frees the lane and submits what waited there. Stopped jobs are only
 * marked, and their heap and queue entries are dropped when they come up.
 */
#include "scheduler/timer.h"

#include <fmt/format.h>

#include <algorithm>

namespace scheduler {

// Zero workers become one, and slowWorkers is held between 1 and the worker count: 4 workers with
// 8 slow ones give 4.
Timer::Timer(core::ThreadStarter starter, PoolOptions options, std::shared_ptr<core::TimeSource> time)
    : options_{std::max<size_t>(options.workers, 1),
               std::clamp<size_t>(options.slowWorkers, 1, std::max<size_t>(options.workers, 1)), options.slowRun},
      time_(core::TimeOr(std::move(time))),
      starter_(core::StarterOr(std::move(starter))) {}

Timer::~Timer() {
  {
    std::lock_guard lock(lock_);
    for (auto& [id, job] : jobs_) stopJob(job);
    jobs_.clear();
    // Set under the lock, so a thread that has just tested it and is about to sleep cannot miss
    // the notification below.
    stopping_ = true;
  }
  schedCv_.notify_all();
  workCv_.notify_all();
  // Workers finish the run they are in; queued runs do not start.
  if (scheduler_.joinable()) scheduler_.join();
  // Joined without the lock, which the workers need in order to leave. Since submit returns early
  // once stopping_ is set, workers_ no longer grows during this loop.
  for (auto& w : workers_) w.join();
}

core::Result<std::string> Timer::AddFunc(core::Duration period, std::function<void()> fn, const std::string& lane) {
  if (period <= core::Duration::zero()) {
    return core::Errorf("non-positive interval for NewTicker: {}ns",
                        std::chrono::duration_cast<std::chrono::nanoseconds>(period).count());
  }
  std::lock_guard lock(lock_);
  // The first job brings the scheduler and one worker; the pool grows with
  // the work, up to its size.
  try {
    // Threads start before jobs, lanes or ticks change, so a failure leaves nothing to undo. A
    // scheduler that did start is kept for the next call.
    if (!scheduler_.joinable()) scheduler_ = starter_([this] { schedulerLoop(); });
    if (workers_.empty()) workers_.push_back(starter_([this] { workerLoop(); }));
  } catch (const std::exception& e) {
    return core::Errorf("创建任务线程失败:{}", e.what());
  }
  std::string id = NewJobId();
  const std::string& laneName = lane.empty() ? id : lane;
  auto& l = lanes_[laneName];
  if (!l) {
    l = std::make_shared<Lane>();
    l->name = laneName;
  }
  ++l->jobs;
  auto job = std::make_shared<Job>(id, period, std::move(fn), l);
  job->next = time_->Now() + period;
  // Compared before the push: only a tick earlier than the current top must cut the scheduler's
  // sleep short.
  const bool earliest = ticks_.empty() || job->next < ticks_.top().due;
  ticks_.push({job->next, job});
  jobs_.emplace(id, job);
  if (earliest) schedCv_.notify_all();
  return id;
}

void Timer::Remove(const std::string& id) {
  std::lock_guard lock(lock_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  // The job's tick stays in the heap until it reaches the top, where schedulerLoop discards it.
  stopJob(it->second);
  jobs_.erase(it);
}

void Timer::Clear() {
  std::lock_guard lock(lock_);
  for (auto& [id, job] : jobs_) stopJob(job);
  jobs_.clear();
}

size_t Timer::Size() const {
  std::lock_guard lock(lock_);
  return jobs_.size();
}

size_t Timer::Threads() const {
  std::lock_guard lock(lock_);
  return (scheduler_.joinable() ? 1 : 0) + workers_.size();
}

bool Timer::idleLocked() const {
  // Jobs parked in a lane need no test of their own: their lane is busy, so another job of it is
  // in ready_ or running.
  return ready_.empty() && running_ == 0 && (ticks_.empty() || ticks_.top().due > time_->Now());
}

bool Timer::Idle() const {
  std::lock_guard lock(lock_);
  return idleLocked();
}

bool Timer::WaitIdle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(lock_);
  return idleCv_.wait_for(lock, limit, [&] { return idleLocked(); });
}

void Timer::stopJob(const std::shared_ptr<Job>& job) {
  // A second pass would take the job off its lane's count twice.
  if (job->stopped) return;
  job->stopped = true;
  job->waiting = false;
  // A run in progress logs the stop when it ends.
  if (!job->running) job->log().Infof("stop job");
  forgetLane(job->lane());
}

void Timer::forgetLane(const std::shared_ptr<Lane>& lane) {
  // release() calls this with the count already at zero, where an unsigned decrement would wrap.
  if (lane->jobs > 0) --lane->jobs;
  // A lane still running a stopped job's run stays, so that a new job of the
  // same lane waits for that run; release() forgets it then.
  if (lane->jobs > 0 || lane->busy) return;
  auto it = lanes_.find(lane->name);
  // Erased only if the name still maps to this very lane, not to a later one of the same name.
  if (it != lanes_.end() && it->second == lane) lanes_.erase(it);
}

void Timer::schedulerLoop() {
  std::unique_lock lock(lock_);
  while (!stopping_) {
    if (ticks_.empty()) {
      time_->WaitUntil(lock, schedCv_, core::TimePoint::max());
      continue;
    }
    // A copy, because pop() destroys the heap's entry while the job is still needed.
    const Tick tick = ticks_.top();
    if (tick.job->stopped) {
      ticks_.pop();
      idleCv_.notify_all();
      continue;
    }
    const core::TimePoint now = time_->Now();
    if (tick.due > now) {
      time_->WaitUntil(lock, schedCv_, tick.due);
      continue;
    }
    ticks_.pop();
    Job& job = *tick.job;
    // Stay on the period's grid; ticks missed meanwhile are dropped.
    job.next = tick.due + job.period();
    // Moves strictly past now. Due at 10 s with a period of 5 s and now at 27 s: next is 15, 12 s
    // behind, and 12 / 5 + 1 = 3 periods bring it to 30 s.
    if (job.next <= now) job.next += ((now - job.next) / job.period() + 1) * job.period();
    ticks_.push({job.next, tick.job});
    if (job.running || job.queued) {
      job.waiting = true;  // one tick waits; later ones are dropped
    } else {
      submit(tick.job);
    }
    idleCv_.notify_all();
  }
}

void Timer::submit(const std::shared_ptr<Job>& job) {
  // The destructor joins the workers it sees: no run is handed out, and no
  // worker started, once it has begun.
  if (stopping_) return;
  Lane& lane = *job->lane();
  if (lane.busy) {
    lane.waiting.push_back(job);
    job->queued = true;
    return;
  }
  if (lane.slow) {
    if (slowInUse_ >= options_.slowWorkers) {
      // The run is dropped, not deferred; the job tries again at a later tick.
      job->log().Debugf("skip job: slow lane {} has no worker", lane.name);
      return;
    }
    ++slowInUse_;
    job->holdsSlow = true;
  }
  lane.busy = true;
  job->queued = true;
  ready_.push_back(job);
  growPool();
  workCv_.notify_one();
}

void Timer::growPool() {
  // A notified worker counts as idle until it wakes, so the whole queue is weighed against the
  // idle ones: two ready jobs and one idle worker call for another thread.
  if (ready_.size() <= idleWorkers_ || workers_.size() >= options_.workers) return;
  try {
    workers_.push_back(starter_([this] { workerLoop(); }));
  } catch (const std::exception& e) {
    // The workers there are take the job in turn.
    logger::Default().Warnf("定时任务: 创建工作线程失败:{}", e.what());
  }
}

void Timer::release(const std::shared_ptr<Job>& job) {
  // The slot goes back before anything is submitted, so the next job of a slow lane can take it.
  if (job->holdsSlow) {
    --slowInUse_;
    job->holdsSlow = false;
  }
  Lane& lane = *job->lane();
  lane.busy = false;
  // A successful submit marks the lane busy and ends the loop. A stopped or skipped job leaves it
  // free, so the next in line gets its turn.
  while (!lane.busy && !lane.waiting.empty()) {
    auto next = lane.waiting.front();
    lane.waiting.pop_front();
    next->queued = false;
    if (!next->stopped) submit(next);
  }
  // The job's own extra run comes after the lane's queue, so a job that overruns its period does
  // not shut out its neighbours; submit may park it behind one just started.
  if (!job->stopped && job->waiting && !job->queued) {
    job->waiting = false;
    submit(job);
  }
  if (lane.jobs == 0 && !lane.busy) forgetLane(job->lane());
}

void Timer::workerLoop() {
  std::unique_lock lock(lock_);
  for (;;) {
    ++idleWorkers_;
    workCv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
    --idleWorkers_;
    if (stopping_) return;
    auto job = ready_.front();
    ready_.pop_front();
    job->queued = false;
    // submit marked the lane busy for this job, so the lane must be released even though nothing
    // ran.
    if (job->stopped) {
      release(job);
      idleCv_.notify_all();
      continue;
    }
    job->running = true;
    ++running_;
    // Unlocked, so other threads go on and the function may itself call AddFunc or Remove. The
    // local shared_ptr keeps the job alive if it is removed meanwhile.
    lock.unlock();
    job->log().Debugf("do job");
    const core::TimePoint began = time_->Now();
    job->do_();
    const core::Duration took = time_->Now() - began;
    lock.lock();
    job->running = false;
    --running_;
    // Set anew after each run, so one quick run makes a slow lane normal again. It must precede
    // release, whose submit calls read it.
    job->lane()->slow = took >= options_.slowRun;
    if (job->stopped) job->log().Infof("stop job");
    release(job);
    idleCv_.notify_all();
  }
}

}  // namespace scheduler
