/*
 * Keeps listeners in registration order and calls them one after another on the caller's thread.
 */
#include "sdk/mq/callbacks.h"

#include <mutex>

#include "sdk/logger/logger.h"

namespace mq {

void CallbackList::Add(std::shared_ptr<Callback> cb) {
  std::unique_lock lock(mu_);
  list_.push_back(std::move(cb));
}

// The lock is held during each Connect, so a listener must not call Add on this list: the mutex is
// not recursive.
void CallbackList::RunConnect(MQ& bus) {
  std::unique_lock lock(mu_);
  for (auto& cb : list_) {
    if (auto err = cb->Connect(bus)) logger::Fatalf("connect callback err, {}", err.Message());
  }
}

void CallbackList::RunLost(MQ& bus) {
  std::unique_lock lock(mu_);
  for (auto& cb : list_) {
    if (auto err = cb->Lost(bus)) logger::Fatalf("lost callback err, {}", err.Message());
  }
}

size_t CallbackList::Size() const {
  std::shared_lock lock(mu_);
  return list_.size();
}

}  // namespace mq
