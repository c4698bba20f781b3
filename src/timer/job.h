#pragma once
// One periodic job: runs a function in a thread of its own at a fixed period.
// Ticks stay on the period's grid; while a run is busy at most one tick waits
// and later ones are dropped, so runs never overlap or pile up.
#include <functional>
#include <memory>
#include <string>

#include "sdk/core/context.h"
#include "sdk/core/error.h"
#include "sdk/core/thread_starter.h"

namespace timer {

class Job : public std::enable_shared_from_this<Job> {
 public:
  // Period must be positive.
  static std::shared_ptr<Job> NewJob(core::Duration period);

  const std::string& id() const { return id_; }
  // Launches the job's thread with `starter`; `onExit` runs when the thread
  // ends. When no thread can be had the job is stopped, `onExit` does not
  // run, and the error says why.
  core::Error start(std::function<void()> fn, std::function<void()> onExit,
                    const core::ThreadStarter& starter = core::StartThread);
  // Cancels the job; a run in progress completes, no later run starts
  // (apart from one tick that may already be due).
  void stop();

  // One run under the failure guard: a fault is logged, never propagated.
  void do_(const std::function<void()>& fn) const;

 private:
  Job(std::string id, core::Duration period);
  void loop(const std::function<void()>& fn);

  std::string id_;
  core::Duration period_;
  core::Context ctx_;
  std::function<void()> cancel_;
};

// A random version-4 UUID; a process-unique fallback id when no random bytes
// can be drawn.
std::string NewJobId();

}  // namespace timer
