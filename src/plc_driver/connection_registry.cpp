/*
 * Maps each key to one shared connection, with every access under the same mutex. Callers receive
 * shared ownership, so a connection removed here stays alive while a poll still uses it.
 */
#include "plc_driver/connection_registry.h"

namespace plc_driver {

std::shared_ptr<PlcConnection> ConnectionRegistry::Load(const std::string& key) const {
  core::MutexLock lock(mu_);
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : it->second;
}

void ConnectionRegistry::Store(const std::string& key, std::shared_ptr<PlcConnection> h) {
  core::MutexLock lock(mu_);
  // A previous connection under the key is dropped from the map without being closed here.
  map_.insert_or_assign(key, std::move(h));
}

bool ConnectionRegistry::DeleteIf(const std::string& key, const std::shared_ptr<PlcConnection>& h) {
  core::MutexLock lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end() || it->second != h) return false;
  map_.erase(it);
  return true;
}

std::vector<std::pair<std::string, std::shared_ptr<PlcConnection>>> ConnectionRegistry::TakeAll() {
  core::MutexLock lock(mu_);
  // Copying and clearing under one lock leaves no gap in which a Store could be lost.
  std::vector<std::pair<std::string, std::shared_ptr<PlcConnection>>> out(map_.begin(), map_.end());
  map_.clear();
  return out;
}

size_t ConnectionRegistry::Size() const {
  core::MutexLock lock(mu_);
  return map_.size();
}

}  // namespace plc_driver
