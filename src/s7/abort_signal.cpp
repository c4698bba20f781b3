#include "s7/abort_signal.h"

#include <sys/socket.h>

namespace s7 {

bool AbortSignal::Add(int fd) {
  std::lock_guard lock(mu_);
  if (aborted_) return false;
  fds_.insert(fd);
  return true;
}

void AbortSignal::Remove(int fd) {
  std::lock_guard lock(mu_);
  fds_.erase(fd);
}

void AbortSignal::Abort() {
  std::lock_guard lock(mu_);
  aborted_ = true;
  // The lock also holds off Remove, so no descriptor here is closed meanwhile.
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}

bool AbortSignal::Aborted() const {
  std::lock_guard lock(mu_);
  return aborted_;
}

}  // namespace s7
