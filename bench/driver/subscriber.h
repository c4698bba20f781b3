#pragma once
// Counts the data points the driver publishes, as a platform consumer sees
// them on the broker: messages and tags per device, and when each arrived.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/core/error.h"

namespace mqtt {
class async_client;
}

namespace drvbench {

class PointCounter {
 public:
  PointCounter();
  ~PointCounter();
  PointCounter(const PointCounter&) = delete;
  PointCounter& operator=(const PointCounter&) = delete;

  // Subscribes to every data-point topic (data/#) of the broker.
  core::Error Start(const std::string& host, int port);
  void Stop();

  struct Totals {
    uint64_t messages = 0;
    uint64_t tags = 0;  // fields over all messages
    uint64_t malformed = 0;
  };
  Totals totals() const;
  // Messages per device id (the topic's last segment).
  std::map<std::string, uint64_t> perDevice() const;
  // Arrival times of the messages of one device, oldest first (from Track on).
  std::vector<std::chrono::steady_clock::time_point> arrivals() const;
  void Track(const std::string& deviceId);

 private:
  void onMessage(const std::string& topic, const std::string& payload);

  std::unique_ptr<mqtt::async_client> client_;
  mutable std::mutex mu_;
  Totals totals_;
  std::map<std::string, uint64_t> perDevice_;
  std::string tracked_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
};

}  // namespace drvbench
