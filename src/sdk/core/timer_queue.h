#pragma once
// One-shot timers for many owners on one thread: a min-heap of due times.
// Re-arming is cheap (postponing an armed timer touches no heap entry), so
// an owner may re-arm on every operation, as the idle close of a PLC stream
// does. Callbacks run on the queue's thread one after the other: they must
// not block, or every other timer of the queue waits.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sdk/core/thread_starter.h"
#include "sdk/core/time_source.h"

namespace core {

class TimerQueue {
 public:
  using Id = uint64_t;

  // The thread comes from `starter` when the first timer is armed.
  explicit TimerQueue(std::shared_ptr<TimeSource> time = {}, ThreadStarter starter = {});
  // Armed timers that have not fired are dropped.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // A timer running `fn` each time it fires; not armed.
  Id Add(std::function<void()> fn);
  // Arms (or re-arms) the timer to fire once at now + after. Starting the
  // thread may throw like std::thread; the next call tries again.
  void Reset(Id id, Duration after);
  // Removes the timer; when its callback is running on the queue's thread,
  // waits for it to end (unless called from that callback).
  void Remove(Id id);
  // Times the timer has fired.
  int Fired(Id id) const;
  const std::shared_ptr<TimeSource>& Time() const { return time_; }
  // Waits (up to `limit` of real time) until no timer is due and no callback
  // runs. For tests on a manual time source.
  bool WaitIdle(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Entry {
    std::function<void()> fn;
    std::optional<TimePoint> due;
    int fired = 0;
  };
  struct Slot {
    TimePoint due;
    Id id;
    bool operator>(const Slot& o) const { return due > o.due; }
  };
  void run();

  std::shared_ptr<TimeSource> time_;
  ThreadStarter starter_;
  mutable std::mutex mu_;
  std::condition_variable cv_;              // the thread's wake-up
  mutable std::condition_variable doneCv_;  // a callback ended, or a slot was handled
  std::unordered_map<Id, Entry> entries_;
  // At most one slot per armed entry is the live one: a slot whose time is
  // not its entry's due time is stale and is dropped or moved when popped.
  std::priority_queue<Slot, std::vector<Slot>, std::greater<>> heap_;
  Id nextId_ = 1;
  Id running_ = 0;  // the entry whose callback runs now
  bool stopping_ = false;
  std::thread thread_;
  std::thread::id threadId_;
};

// The queue shared by the PLC streams of the process (steady clock).
std::shared_ptr<TimerQueue> SharedTimerQueue();

}  // namespace core
