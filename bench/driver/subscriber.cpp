/*
 * Turns the broker's data messages into counters. Start connects a client whose callback passes
 * each message to onMessage, which parses the payload outside the lock and then updates the
 * totals, the per-device counts and the tracked device's arrival times. The getters copy that
 * state under the same mutex, so they can be called while messages keep coming. Track empties the
 * arrival list, so call it before the messages to be timed.
 */
#include "subscriber.h"

#include <unistd.h>

#include <fmt/format.h>
#include <mqtt/async_client.h>
#include <nlohmann/json.hpp>

namespace drvbench {

PointCounter::PointCounter() = default;

PointCounter::~PointCounter() { Stop(); }

core::Error PointCounter::Start(const std::string& host, int port) {
  try {
    client_ = std::make_unique<mqtt::async_client>(fmt::format("tcp://{}:{}", host, port),
                                                   fmt::format("bench-points-{}", ::getpid()));
    client_->set_message_callback([this](mqtt::const_message_ptr m) { onMessage(m->get_topic(), m->to_string()); });
    auto opts =
        mqtt::connect_options_builder().clean_session(true).keep_alive_interval(std::chrono::seconds(60)).finalize();
    client_->connect(opts)->wait();
    client_->subscribe("data/#", 0)->wait();
  } catch (const std::exception& e) {
    return core::Errorf("subscriber: {}", e.what());
  }
  return {};
}

void PointCounter::Stop() {
  if (!client_) return;
  try {
    if (client_->is_connected()) client_->disconnect()->wait();
  } catch (const std::exception&) {
    // The broker may already be gone at shutdown.
  }
  client_.reset();
}

void PointCounter::onMessage(const std::string& topic, const std::string& payload) {
  const auto now = std::chrono::steady_clock::now();
  // Topic data/p1/t1/d1 gives d1. Without a slash, npos + 1 wraps to 0 and the whole topic is the
  // id.
  const std::string device = topic.substr(topic.rfind('/') + 1);
  uint64_t fields = 0;
  bool ok = false;
  // With exceptions turned off, bad JSON comes back as a discarded value and is counted as
  // malformed instead of throwing out of the callback.
  auto doc = nlohmann::json::parse(payload, nullptr, false);
  if (!doc.is_discarded() && doc.is_object()) {
    auto it = doc.find("fields");
    if (it != doc.end() && it->is_object()) {
      fields = it->size();
      ok = true;
    }
  }
  std::lock_guard lock(mu_);
  if (!ok) {
    ++totals_.malformed;
    return;
  }
  ++totals_.messages;
  totals_.tags += fields;
  ++perDevice_[device];
  if (device == tracked_) arrivals_.push_back(now);
}

PointCounter::Totals PointCounter::totals() const {
  std::lock_guard lock(mu_);
  return totals_;
}

std::map<std::string, uint64_t> PointCounter::perDevice() const {
  std::lock_guard lock(mu_);
  return perDevice_;
}

std::vector<std::chrono::steady_clock::time_point> PointCounter::arrivals() const {
  std::lock_guard lock(mu_);
  return arrivals_;
}

void PointCounter::Track(const std::string& deviceId) {
  std::lock_guard lock(mu_);
  tracked_ = deviceId;
  arrivals_.clear();
}

}  // namespace drvbench
