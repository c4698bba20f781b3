#pragma once
// A map safe for concurrent use: readers share a lock, writers hold it alone.
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace core {

template <typename K, typename V, typename Hash = std::hash<K>>
class ConcurrentMap {
 public:
  std::optional<V> Load(const K& key) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void Store(const K& key, V value) {
    std::unique_lock lock(mu_);
    map_.insert_or_assign(key, std::move(value));
  }
  // Stores only when absent; returns the value now in the map and whether it
  // was already there.
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    std::unique_lock lock(mu_);
    auto [it, inserted] = map_.try_emplace(key, std::move(value));
    return {it->second, !inserted};
  }
  // Removes and returns the value.
  std::optional<V> LoadAndDelete(const K& key) {
    std::unique_lock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    V v = std::move(it->second);
    map_.erase(it);
    return v;
  }
  void Delete(const K& key) {
    std::unique_lock lock(mu_);
    map_.erase(key);
  }
  // Replaces the whole content at once, so readers see the old or the new map.
  void Replace(std::unordered_map<K, V, Hash> content) {
    std::unique_lock lock(mu_);
    map_.swap(content);
  }
  void Clear() { Replace({}); }
  // Calls fn on a snapshot of the entries until it returns false; the lock is
  // not held during the calls, so fn may use the map.
  void Range(const std::function<bool(const K&, const V&)>& fn) const {
    std::vector<std::pair<K, V>> snapshot;
    {
      std::shared_lock lock(mu_);
      snapshot.assign(map_.begin(), map_.end());
    }
    for (const auto& [k, v] : snapshot) {
      if (!fn(k, v)) return;
    }
  }
  size_t Size() const {
    std::shared_lock lock(mu_);
    return map_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<K, V, Hash> map_;
};

}  // namespace core
