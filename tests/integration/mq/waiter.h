#pragma once
// Collects what handlers and listeners report from other threads and lets a
// test wait for a condition on it (generous bound, no fixed sleeps).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/core/value.h"
#include "sdk/mq/mq.h"

namespace mqtest {

struct Received {
  std::string topic;
  std::vector<std::string> parts;
  std::string payload;
};

class Inbox {
 public:
  // The returned lambda captures this, so the inbox must outlive each subscription that holds it.
  mq::Handler handler() {
    return [this](const std::string& topic, const std::vector<std::string>& parts, const core::Bytes& payload) {
      std::lock_guard lock(mu_);
      items_.push_back({topic, parts, std::string(payload.begin(), payload.end())});
      cv_.notify_all();
    };
  }
  // True once pred holds (checked under the lock on every change).
  bool WaitFor(const std::function<bool(const std::vector<Received>&)>& pred,
               std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(items_); });
  }
  bool WaitCount(size_t n, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return WaitFor([n](const auto& v) { return v.size() >= n; }, limit);
  }
  std::vector<Received> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> items_;
};

// Counts connection events; Connect may run an action (re-subscribing).
class Events : public mq::Callback {
 public:
  std::function<core::Error(mq::MQ&)> onConnect;
  core::Error Connect(mq::MQ& bus) override {
    // The action runs before the count rises and outside the lock, so once WaitFor sees the
    // connect, onConnect has returned, whether or not it failed.
    core::Error err = onConnect ? onConnect(bus) : core::Error();
    bump(connects_, "connect");
    return err;
  }
  core::Error Lost(mq::MQ&) override {
    bump(losts_, "lost");
    return {};
  }
  bool WaitFor(int connects, int losts, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return connects_ >= connects && losts_ >= losts; });
  }
  int connects() {
    std::lock_guard lock(mu_);
    return connects_;
  }
  int losts() {
    std::lock_guard lock(mu_);
    return losts_;
  }
  std::vector<std::string> order() {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  // Takes the lock itself, so callers must not hold mu_; the log entry and the count change
  // together, and a waiter cannot see one without the other.
  void bump(int& n, const char* what) {
    {
      std::lock_guard lock(mu_);
      order_.push_back(what);
      ++n;
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> order_;
  int connects_ = 0;
  int losts_ = 0;
};

inline core::Bytes bytes(const std::string& s) { return core::Bytes(s.begin(), s.end()); }

// True once `cond` holds, checked every 50 ms up to `limit`.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace mqtest
