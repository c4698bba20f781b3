#pragma once
// A consumer that stays on a RabbitMQ broker across its restarts: it declares
// a durable topic exchange and a durable queue bound to a routing key, and
// logs in again whenever the connection drops, so the test sees every message
// routed while the broker is up.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace faults {

class RabbitTap {
 public:
  RabbitTap(int port, std::string exchange, std::string bindingKey);
  ~RabbitTap();
  RabbitTap(const RabbitTap&) = delete;
  RabbitTap& operator=(const RabbitTap&) = delete;

  // True once the exchange, queue and binding exist.
  bool WaitReady();
  std::vector<std::string> Bodies() const;

 private:
  void run();
  bool session();

  int port_;
  std::string exchange_, bindingKey_, queue_;
  mutable std::mutex mu_;
  std::vector<std::string> bodies_;
  std::atomic<bool> ready_{false}, stop_{false};
  std::thread thread_;
};

}  // namespace faults
