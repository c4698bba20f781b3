#pragma once
// The open PLC connections of the driver, by connection key.
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plc_driver/plc_connection.h"
#include "sdk/core/mutex.h"

namespace plc_driver {

// The registry of open connections by connection key. Removal can be made
// conditional on the entry still being the caller's connection, so a poll that
// outlived a restart cannot drop the connection the restart just opened.
class ConnectionRegistry {
 public:
  std::shared_ptr<PlcConnection> Load(const std::string& key) const;
  void Store(const std::string& key, std::shared_ptr<PlcConnection> h);
  // Removes the entry when it is still `h`; true when removed.
  bool DeleteIf(const std::string& key, const std::shared_ptr<PlcConnection>& h);
  // Removes and returns every entry.
  std::vector<std::pair<std::string, std::shared_ptr<PlcConnection>>> TakeAll();
  size_t Size() const;

 private:
  mutable core::Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<PlcConnection>> map_ GUARDED_BY(mu_);
};

}  // namespace plc_driver
