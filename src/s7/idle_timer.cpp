#include "s7/idle_timer.h"

namespace s7 {

IdleTimer::~IdleTimer() {
  if (thread_.joinable()) {
    stop_.request_stop();
    cv_.notify_all();
    thread_.join();
  }
}

void IdleTimer::Reset(std::chrono::nanoseconds after) {
  std::lock_guard lock(mu_);
  const auto due = std::chrono::steady_clock::now() + after;
  // Postponing is the common case (every exchange re-arms the timer): the
  // waiting thread finds the later time when it wakes, so it is only woken
  // when the time comes earlier.
  const bool earlier = !due_ || due < *due_;
  due_ = due;
  if (!thread_.joinable()) {
    thread_ = starter_([this, st = stop_.get_token()] { run(st); });
  } else if (earlier) {
    cv_.notify_all();
  }
}

int IdleTimer::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void IdleTimer::run(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    if (!due_) {
      cv_.wait(lock, st, [this] { return due_.has_value(); });
      continue;
    }
    const auto due = *due_;
    if (std::chrono::steady_clock::now() < due) {
      cv_.wait_until(lock, st, due, [&] { return !due_ || *due_ < due; });
      continue;  // re-armed, postponed, due or stopping: look again
    }
    due_.reset();
    lock.unlock();
    action_();
    lock.lock();
    ++fired_;
  }
}

}  // namespace s7
