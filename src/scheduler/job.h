#pragma once
// One periodic job of the Timer: its id, period, lane and run state. The
// Timer's lock guards every field but the immutable ones.
#include <functional>
#include <memory>
#include <string>

#include "sdk/core/context.h"
#include "sdk/logger/logger.h"

namespace scheduler {

struct Lane;

class Job {
 public:
  Job(std::string id, core::Duration period, std::function<void()> fn, std::shared_ptr<Lane> lane);

  const std::string& id() const { return id_; }
  core::Duration period() const { return period_; }
  const std::shared_ptr<Lane>& lane() const { return lane_; }
  // One run under the failure guard: a fault is logged, never propagated.
  void do_() const;
  // Carries the job's id; built once, as a field costs allocations per line.
  const logger::Logger& log() const { return log_; }

  core::TimePoint next;    // the next tick on the period's grid
  bool stopped = false;    // removed or cleared; no run starts after it
  bool running = false;    // a run is in progress
  bool queued = false;     // waiting for a worker or for its lane
  bool waiting = false;    // a tick came while running or queued: one more run, later ticks dropped
  bool holdsSlow = false;  // the run in progress counts against the slow-lane cap

 private:
  std::string id_;
  core::Duration period_;
  std::function<void()> fn_;
  std::shared_ptr<Lane> lane_;
  logger::Logger log_;
};

// A random version-4 UUID; a process-unique fallback id when no random bytes
// can be drawn.
std::string NewJobId();

}  // namespace scheduler
