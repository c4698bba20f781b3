#pragma once
// Settings of the link to the driver manager (section driverGrpc).
#include <chrono>
#include <cstdint>
#include <string>

namespace runtime::grpc {

struct HealthConfig {
  std::chrono::nanoseconds RequestTime{0};
  int64_t Retry = 0;
};

struct Config {
  std::string Host;
  int64_t Port = 0;
  HealthConfig Health;
  std::chrono::nanoseconds WaitTime{0};
  std::chrono::nanoseconds Timeout{0};
  int64_t Limit = 0;  // MiB
};

}  // namespace runtime::grpc
