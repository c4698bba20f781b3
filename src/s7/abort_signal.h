#pragma once
// Cuts short every socket registered with it: shutdown() makes a blocked
// connect, recv or send return at once, where waiting would last up to the
// connection's time-out. The driver uses one per configuration, so that a
// restart does not wait for polls and connection attempts to a PLC that does
// not answer.
#include <mutex>
#include <set>

namespace s7 {

class AbortSignal {
 public:
  // Registers a socket; false once aborted (the caller must give up).
  bool Add(int fd);
  // Unregisters a socket; called before the descriptor is closed, so an abort
  // never reaches a descriptor number the system has handed out again.
  void Remove(int fd);
  // Shuts down every registered socket; later Add calls fail. Idempotent.
  void Abort();
  bool Aborted() const;

 private:
  mutable std::mutex mu_;
  bool aborted_ = false;
  std::set<int> fds_;
};

}  // namespace s7
