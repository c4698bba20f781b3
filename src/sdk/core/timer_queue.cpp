/*
 * Runs callbacks on one lazily started thread, with mu_ guarding the entries, the heap and the
 * running id. An entry's due time is the truth and heap slots are only hints: Reset may leave a
 * slot behind, and run() compares it with the entry before waiting or firing. The lock is dropped
 * only while waiting or inside a callback, so callbacks may call back into the queue.
 */
#include "sdk/core/timer_queue.h"

namespace core {

TimerQueue::TimerQueue(std::shared_ptr<TimeSource> time, ThreadStarter starter)
    : time_(TimeOr(std::move(time))), starter_(StarterOr(std::move(starter))) {}

TimerQueue::~TimerQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

TimerQueue::Id TimerQueue::Add(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  Id id = nextId_++;
  entries_.emplace(id, Entry{std::move(fn), std::nullopt, 0});
  return id;
}

void TimerQueue::Reset(Id id, Duration after) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (!thread_.joinable()) {
    thread_ = starter_([this] { run(); });
    threadId_ = thread_.get_id();
  }
  const TimePoint due = time_->Now() + after;
  Entry& e = it->second;
  // Postponing keeps the earlier slot: when it comes up, the entry's later
  // time moves it. Only an earlier time needs a slot of its own.
  const bool earlier = !e.due || due < *e.due;
  e.due = due;
  if (!earlier) return;
  const bool first = heap_.empty() || due < heap_.top().due;
  heap_.push({due, id});
  // The thread sleeps until the top slot's time, so only a new earliest slot has to wake it.
  if (first) cv_.notify_all();
}

void TimerQueue::Remove(Id id) {
  std::unique_lock lock(mu_);
  entries_.erase(id);
  // On the queue's own thread, waiting for running_ to change would wait for itself.
  if (std::this_thread::get_id() == threadId_) return;
  doneCv_.wait(lock, [&] { return running_ != id; });
}

bool TimerQueue::WaitIdle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return doneCv_.wait_for(lock, limit,
                          [&] { return running_ == 0 && (heap_.empty() || heap_.top().due > time_->Now()); });
}

int TimerQueue::Fired(Id id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  return it == entries_.end() ? 0 : it->second.fired;
}

void TimerQueue::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (heap_.empty()) {
      time_->WaitUntil(lock, cv_, TimePoint::max());
      continue;
    }
    const Slot top = heap_.top();
    auto it = entries_.find(top.id);
    // Armed for 15, then re-armed for 5: slots 5 and 15 exist. Firing at 5 clears due, so slot 15
    // is dropped here.
    if (it == entries_.end() || !it->second.due || *it->second.due < top.due) {
      heap_.pop();  // removed, fired already, or re-armed earlier under a slot of its own
      doneCv_.notify_all();
      continue;
    }
    if (*it->second.due > top.due) {
      heap_.pop();  // postponed: the slot moves to the later time
      heap_.push({*it->second.due, top.id});
      doneCv_.notify_all();
      continue;
    }
    if (time_->Now() < top.due) {
      time_->WaitUntil(lock, cv_, top.due);
      continue;
    }
    heap_.pop();
    it->second.due.reset();
    // Copied because the callback may remove its own timer, destroying the entry while the
    // function still runs.
    std::function<void()> fn = it->second.fn;
    running_ = top.id;
    lock.unlock();
    fn();
    lock.lock();
    running_ = 0;
    // Looked up afresh: while unlocked, the entry may have been erased or the iterator invalidated
    // by a rehash.
    if (auto again = entries_.find(top.id); again != entries_.end()) ++again->second.fired;
    doneCv_.notify_all();
  }
}

std::shared_ptr<TimerQueue> SharedTimerQueue() {
  static const std::shared_ptr<TimerQueue> queue = std::make_shared<TimerQueue>();
  return queue;
}

}  // namespace core
