#include "timer/job.h"

#include <array>
#include <atomic>
#include <exception>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "sdk/logger/logger.h"

namespace timer {
namespace {

bool randomBytes(std::array<uint8_t, 16>& out) {
  try {
    std::random_device rd;
    for (size_t i = 0; i < out.size(); i += 4) {
      uint32_t v = rd();
      for (size_t j = 0; j < 4; ++j) out[i + j] = static_cast<uint8_t>(v >> (8 * j));
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

logger::Logger jobLogger(const std::string& id) { return logger::Default().WithField({{"job", id, false}}); }

}  // namespace

std::string NewJobId() {
  std::array<uint8_t, 16> b{};
  if (!randomBytes(b)) {
    // Unique within the process, which is all the timer needs of an id.
    static std::atomic<uint64_t> counter{0};
    uint64_t n = ++counter;
    return fmt::format("00000000-0000-4000-8000-{:012x}", n);
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

Job::Job(std::string id, core::Duration period) : id_(std::move(id)), period_(period) {
  ctx_ = core::WithCancel(core::Context::Background(), &cancel_);
}

std::shared_ptr<Job> Job::NewJob(core::Duration period) { return std::shared_ptr<Job>(new Job(NewJobId(), period)); }

core::Error Job::start(std::function<void()> fn, std::function<void()> onExit, const core::ThreadStarter& starter) {
  auto self = shared_from_this();
  try {
    starter([self, fn = std::move(fn), onExit = std::move(onExit)] {
      self->loop(fn);
      if (onExit) onExit();
    }).detach();
  } catch (const std::exception& e) {
    stop();
    return core::Errorf("创建任务线程失败:{}", e.what());
  }
  return {};
}

void Job::loop(const std::function<void()>& fn) {
  // `grid` is the next tick not yet delivered; `waiting` marks the one tick
  // that may wait while a run is busy (later ticks are dropped).
  core::TimePoint grid = core::Clock::now() + period_;
  bool waiting = false;
  // Built once: a logger with its job field costs allocations on every tick.
  const logger::Logger log = jobLogger(id_);
  for (;;) {
    if (waiting) {
      waiting = false;
      if (ctx_.Done()) break;
    } else {
      if (ctx_.WaitUntil(grid)) break;
      grid += period_;
    }
    log.Debugf("do job");
    do_(fn);
    auto now = core::Clock::now();
    if (grid <= now) {
      waiting = true;
      grid += ((now - grid) / period_ + 1) * period_;
    }
  }
  log.Infof("stop job");
}

void Job::do_(const std::function<void()>& fn) const {
  try {
    fn();
  } catch (const std::exception& e) {
    jobLogger(id_).Errorf("job panic:{}\n{}", e.what(), core::CurrentStack());
  } catch (...) {
    jobLogger(id_).Errorf("job panic:{}\n{}", "unknown fault", core::CurrentStack());
  }
}

void Job::stop() {
  if (cancel_) cancel_();
}

}  // namespace timer
