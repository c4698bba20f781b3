#pragma once
// A bus the forwarder tests drive: it takes messages or refuses them. With
// holdReports set, sends in the background are confirmed from a thread of its
// own, and only once that many wait for their report (or a second passed):
// a broker that confirms after a round trip, so what the forwarder sends
// before its first report shows in maxPending.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sdk/forward/store.h"
#include "sdk/mq/mq.h"

namespace forward::testing {

class FakeBus : public mq::MQ {
 public:
  explicit FakeBus(size_t holdReports = 0) : hold_(holdReports) {
    if (hold_ > 0) reporter_ = std::thread([this] { report(); });
  }
  ~FakeBus() override {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    cv_.notify_all();
    if (reporter_.joinable()) reporter_.join();
  }

  void AddCallback(std::shared_ptr<mq::Callback> cb) override {
    std::lock_guard lock(mu_);
    callbacks_.push_back(std::move(cb));
  }
  core::Error Consume(const core::Context&, const std::vector<std::string>&, int, mq::Handler) override { return {}; }
  core::Error UnSubscription(const core::Context&, const std::vector<std::string>&) override { return {}; }

  core::Error Publish(const core::Context&, const std::vector<std::string>& topic,
                      const core::Bytes& payload) override {
    std::lock_guard lock(mu_);
    ++attempts_;
    if (!up_) return core::New("fake: bus down");
    sent_.push_back({Message{topic, payload}, std::chrono::steady_clock::now()});
    return {};
  }

  void PublishInBackground(const core::Context& ctx, const std::vector<std::string>& topic, const core::Bytes& payload,
                           Sent done) override {
    if (hold_ == 0) return MQ::PublishInBackground(ctx, topic, payload, std::move(done));
    {
      std::lock_guard lock(mu_);
      ++attempts_;
      pending_.push_back({Message{topic, payload}, std::move(done)});
      maxPending_ = std::max(maxPending_, pending_.size());
      if (pending_.size() == 1) firstPendingAt_ = std::chrono::steady_clock::now();
    }
    cv_.notify_all();
  }

  // Up runs the connection listeners' Connect, down their Lost.
  void SetUp(bool up) {
    std::vector<std::shared_ptr<mq::Callback>> cbs;
    {
      std::lock_guard lock(mu_);
      up_ = up;
      cbs = callbacks_;
    }
    for (auto& cb : cbs) (void)(up ? cb->Connect(*this) : cb->Lost(*this));
  }
  // Runs on the reporting thread each time a full window of reports waits.
  void OnFullWindow(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    onFullWindow_ = std::move(fn);
  }

  struct Accepted {
    Message message;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Accepted> Delivered() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::string> Bodies() const {
    std::vector<std::string> out;
    for (const auto& a : Delivered()) out.emplace_back(a.message.payload.begin(), a.message.payload.end());
    return out;
  }
  size_t Attempts() const {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  size_t MaxPending() const {
    std::lock_guard lock(mu_);
    return maxPending_;
  }

 private:
  struct Pending {
    Message message;
    mq::MQ::Sent done;
  };

  void report() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait_for(lock, std::chrono::milliseconds(20));
      if (ending_) return;
      if (pending_.empty()) continue;
      const bool full = pending_.size() >= hold_;
      if (!full && std::chrono::steady_clock::now() - firstPendingAt_ < std::chrono::seconds(1)) continue;
      auto batch = std::move(pending_);
      pending_.clear();
      std::function<void()> hook;
      if (full) hook = onFullWindow_;
      const bool up = up_;
      if (up) {
        for (const auto& p : batch) sent_.push_back({p.message, std::chrono::steady_clock::now()});
      }
      lock.unlock();
      if (hook) hook();
      for (auto& p : batch) {
        if (p.done) p.done(up ? core::Error() : core::New("fake: bus down"));
      }
      lock.lock();
    }
  }

  const size_t hold_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool up_ = true;
  bool ending_ = false;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;
  std::vector<Accepted> sent_;
  std::vector<Pending> pending_;
  std::chrono::steady_clock::time_point firstPendingAt_{};
  size_t attempts_ = 0;
  size_t maxPending_ = 0;
  std::function<void()> onFullWindow_;
  std::thread reporter_;
};

}  // namespace forward::testing
