#pragma once
// The connection keys being opened right now, by a Start or by a poll: one
// key is never opened twice at once, and a write that finds no connection can
// wait for the attempt under way instead of failing at once.
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_set>

#include "sdk/core/context.h"

namespace plc_driver {

class ConnectAttempts {
 public:
  // True when the caller now holds the key and must Release it.
  bool TryHold(const std::string& key);
  void Release(const std::string& key);
  bool Held(const std::string& key) const;
  // Waits until no attempt holds the key, at most until `deadline` or until
  // `ctx` ends; true when no attempt holds it any more.
  bool WaitEnded(const core::Context& ctx, const std::string& key, core::TimePoint deadline) const;
  // Forgets every key (a restart, once its attempts ended).
  void Clear();

  // Releases a held key when it goes out of scope.
  class Holding {
   public:
    Holding(ConnectAttempts& attempts, const std::string& key) : attempts_(attempts), key_(key) {}
    ~Holding() { attempts_.Release(key_); }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

   private:
    ConnectAttempts& attempts_;
    const std::string& key_;
  };

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable ended_;
  std::unordered_set<std::string> held_;
};

}  // namespace plc_driver
