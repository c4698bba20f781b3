/*
 * Delegates a re-armable timer to a timer queue: construction registers the action, Reset arms it
 * and destruction removes it.
 */
#include "s7/idle_timer.h"

namespace s7 {

IdleTimer::IdleTimer(std::function<void()> action, std::shared_ptr<core::TimerQueue> queue)
    : queue_(queue ? std::move(queue) : core::SharedTimerQueue()), id_(queue_->Add(std::move(action))) {}

IdleTimer::~IdleTimer() { queue_->Remove(id_); }

void IdleTimer::Reset(std::chrono::nanoseconds after) { queue_->Reset(id_, after); }

int IdleTimer::Fired() const { return queue_->Fired(id_); }

}  // namespace s7
