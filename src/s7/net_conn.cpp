#include "s7/net_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "s7/net_errors.h"

namespace s7 {
namespace {

// IPv6 hosts are bracketed, as in "[::1]:102", so that the last colon always separates the port.
std::string sockaddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "?";
}

std::string localText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return sockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

// Milliseconds for poll(): -1 without a deadline, rounded up so that a wait
// never ends before the deadline.
int pollTimeout(std::optional<SteadyTime> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - std::chrono::steady_clock::now();
  if (left <= Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // A capped wait can end before the deadline, so callers loop and check the clock instead of
  // taking a poll timeout as final.
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool passed(std::optional<SteadyTime> deadline) { return deadline && std::chrono::steady_clock::now() >= *deadline; }

// Closes a socket of a connect attempt, unregistering it first.
void closeAttempt(int fd, AbortSignal* abort) {
  // Unregister while the descriptor is still ours: after close() the system may give the same
  // number to another socket, which an abort would then hit.
  if (abort) abort->Remove(fd);
  close(fd);
}

// Starts a non-blocking connect to one resolved address; the socket is
// registered with `abort`.
core::Error startConnect(const addrinfo* ai, AbortSignal* abort, int& outFd) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return SyscallError("socket", errno);
  if (abort && !abort->Add(fd)) {
    close(fd);
    return ErrAborted();
  }
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
    int err = errno;
    closeAttempt(fd, abort);
    return SyscallError("connect", err);
  }
  // An abort that came before connect() found no connection to shut down.
  if (abort && abort->Aborted()) {
    closeAttempt(fd, abort);
    return ErrAborted();
  }
  outFd = fd;
  return {};
}

// The outcome of a connect whose socket became writable; a failed one's
// socket is closed.
core::Error finishConnect(int fd, AbortSignal* abort) {
  if (abort && abort->Aborted()) {
    closeAttempt(fd, abort);
    return ErrAborted();
  }
  int soErr = 0;
  socklen_t len = sizeof soErr;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
  if (soErr != 0) {
    closeAttempt(fd, abort);
    return SyscallError("connect", soErr);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {};
}

// Connects one resolved address; the socket stays non-blocking on success and
// stays registered with `abort`.
core::Error connectOne(const addrinfo* ai, std::optional<SteadyTime> deadline, AbortSignal* abort, int& outFd) {
  int fd = -1;
  if (auto err = startConnect(ai, abort, fd)) return err;
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int n = poll(&p, 1, pollTimeout(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      closeAttempt(fd, abort);
      return SyscallError("poll", err);
    }
    if (n == 0) {
      if (!passed(deadline)) continue;
      closeAttempt(fd, abort);
      return ErrDeadlineExceeded();
    }
    break;
  }
  if (auto err = finishConnect(fd, abort)) return err;
  outFd = fd;
  return {};
}

// "host:port" resolved for a stream; the error as Dial words its cause.
core::Result<addrinfo*> resolve(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return core::Errorf("address {}: missing port in address", address);
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return core::Errorf("lookup {}: {}", host, gai_strerror(rc));
  }
  return list;
}

}  // namespace

NetConn::~NetConn() {
  if (fd_ >= 0) closeFd();
}

// Leaves fd_ as it is; Close resets it, which keeps the destructor from closing the descriptor
// twice.
int NetConn::closeFd() {
  if (abort_) abort_->Remove(fd_);
  return close(fd_);
}

core::Result<std::unique_ptr<NetConn>> NetConn::Dial(const std::string& address, Duration timeout,
                                                     std::shared_ptr<AbortSignal> abort) {
  auto fail = [&](core::Error cause) { return NewNetError("dial", "", address, std::move(cause)); };
  if (timeout < Duration::zero()) return fail(ErrDeadlineExceeded());
  std::optional<SteadyTime> deadline;
  if (timeout > Duration::zero()) deadline = std::chrono::steady_clock::now() + timeout;

  auto list = resolve(address);
  if (!list) return fail(list.error());
  core::Error last = core::New("no suitable address found");
  int fd = -1;
  std::string remote;
  for (const addrinfo* ai = *list; ai != nullptr; ai = ai->ai_next) {
    last = connectOne(ai, deadline, abort.get(), fd);
    if (!last) {
      remote = sockaddrText(ai->ai_addr);
      break;
    }
    if (core::Is(last, ErrDeadlineExceeded()) || core::Is(last, ErrAborted())) break;
  }
  freeaddrinfo(*list);
  if (fd < 0) return fail(last);
  return std::unique_ptr<NetConn>(new NetConn(fd, localText(fd), remote, std::move(abort)));
}

core::Error NetConn::opError(const char* op, core::Error cause) const {
  return NewNetError(op, local_, remote_, std::move(cause));
}

core::Error NetConn::SetDeadline(std::optional<SteadyTime> deadline) {
  if (fd_ < 0) return opError("set", ErrNetClosing());
  deadline_ = deadline;
  return {};
}

// Success means just that poll() reported something, possibly an error or hang-up; the caller's
// next send or recv finds out which.
core::Error NetConn::waitFor(short events, const char* op) {
  for (;;) {
    if (passed(deadline_)) return opError(op, ErrDeadlineExceeded());
    pollfd p{fd_, events, 0};
    int n = poll(&p, 1, pollTimeout(deadline_));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return opError(op, SyscallError("poll", errno));
  }
}

core::Error NetConn::Write(std::span<const uint8_t> data) {
  if (fd_ < 0) return opError("write", ErrNetClosing());
  size_t done = 0;
  while (done < data.size()) {
    if (passed(deadline_)) return opError("write", ErrDeadlineExceeded());
    ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return opError("write", ErrnoError(errno));
    if (auto err = waitFor(POLLOUT, "write")) return err;
  }
  replyDue_ = !data.empty();
  return {};
}

size_t NetConn::takeAhead(std::span<uint8_t> out) {
  const size_t n = std::min(out.size(), aheadEnd_ - aheadAt_);
  std::memcpy(out.data(), ahead_.data() + aheadAt_, n);
  aheadAt_ += n;
  if (aheadAt_ == aheadEnd_) aheadAt_ = aheadEnd_ = 0;
  return n;
}

core::Error NetConn::ReadFull(std::span<uint8_t> buf, bool frameStart) {
  if (fd_ < 0) return opError("read", ErrNetClosing());
  size_t done = takeAhead(buf);
  while (done < buf.size()) {
    if (passed(deadline_)) return opError("read", ErrDeadlineExceeded());
    if (replyDue_) {
      replyDue_ = false;
      if (auto err = waitFor(POLLIN, "read")) return err;
    }
    // Nothing is left ahead here; a rest larger than the spare buffer goes
    // straight into the caller's.
    const std::span<uint8_t> rest = buf.subspan(done);
    const bool viaAhead = rest.size() < kReadAhead;
    ssize_t n = viaAhead ? recv(fd_, ahead_.data(), ahead_.size(), 0) : recv(fd_, rest.data(), rest.size(), 0);
    if (n > 0) {
      if (viaAhead) {
        aheadEnd_ = static_cast<size_t>(n);
        done += takeAhead(rest);
      } else {
        done += static_cast<size_t>(n);
      }
      continue;
    }
    if (n == 0) {
      const core::Error& end = (done == 0 && frameStart) ? core::Eof() : core::UnexpectedEof();
      return opError("read", end);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return opError("read", ErrnoError(errno));
    if (auto err = waitFor(POLLIN, "read")) return err;
  }
  return {};
}

core::Result<size_t> NetConn::SendSome(std::span<const uint8_t> data) {
  if (fd_ < 0) return opError("write", ErrNetClosing());
  for (;;) {
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return opError("write", ErrnoError(errno));
  }
}

core::Error NetConn::ReceiveSome(std::vector<uint8_t>& into, size_t max) {
  if (fd_ < 0) return opError("read", ErrNetClosing());
  const size_t had = into.size();
  into.resize(had + max);
  for (;;) {
    ssize_t n = recv(fd_, into.data() + had, max, 0);
    if (n > 0) {
      into.resize(had + static_cast<size_t>(n));
      return {};
    }
    const int err = errno;
    if (n < 0 && err == EINTR) continue;
    into.resize(had);
    if (n == 0) return opError("read", core::Eof());
    if (err == EAGAIN || err == EWOULDBLOCK) return {};
    return opError("read", ErrnoError(err));
  }
}

core::Error NetConn::PutAhead(std::span<const uint8_t> bytes) {
  if (bytes.size() > ahead_.size() - (aheadEnd_ - aheadAt_)) return core::New("read-ahead buffer full");
  std::memmove(ahead_.data(), ahead_.data() + aheadAt_, aheadEnd_ - aheadAt_);
  aheadEnd_ -= aheadAt_;
  aheadAt_ = 0;
  std::memcpy(ahead_.data() + aheadEnd_, bytes.data(), bytes.size());
  aheadEnd_ += bytes.size();
  return {};
}

PendingDial::PendingDial(std::string address, Duration timeout, std::shared_ptr<AbortSignal> abort)
    : address_(std::move(address)), abort_(std::move(abort)), err_(core::New("no suitable address found")) {
  if (timeout < Duration::zero()) {
    fail(ErrDeadlineExceeded());
    return;
  }
  auto list = resolve(address_);
  if (!list) {
    fail(list.error());
    return;
  }
  list_ = *list;
  next_ = list_;
  startNext();
}

PendingDial::~PendingDial() {
  if (fd_ >= 0) closeAttempt(fd_, abort_.get());
  if (list_) freeaddrinfo(list_);
}

void PendingDial::startNext() {
  while (next_ != nullptr) {
    const addrinfo* ai = next_;
    next_ = ai->ai_next;
    int fd = -1;
    err_ = startConnect(ai, abort_.get(), fd);
    if (!err_) {
      fd_ = fd;
      current_ = ai;
      return;
    }
    if (core::Is(err_, ErrAborted())) break;
  }
  fail(err_);
}

void PendingDial::fail(core::Error cause) {
  next_ = nullptr;
  err_ = NewNetError("dial", "", address_, std::move(cause));
}

void PendingDial::Advance() {
  if (fd_ < 0) return;
  const int fd = std::exchange(fd_, -1);
  err_ = finishConnect(fd, abort_.get());
  if (err_) {
    // As Dial does: an abort ends the dial, a refused address makes way for the next.
    if (core::Is(err_, ErrAborted())) {
      fail(err_);
    } else {
      startNext();
    }
    return;
  }
  conn_ = std::unique_ptr<NetConn>(new NetConn(fd, localText(fd), sockaddrText(current_->ai_addr), abort_));
}

void PendingDial::Expire() {
  if (fd_ < 0) return;
  closeAttempt(std::exchange(fd_, -1), abort_.get());
  fail(ErrDeadlineExceeded());
}

core::Result<std::unique_ptr<NetConn>> PendingDial::Take() {
  if (conn_) return std::move(conn_);
  return err_;
}

core::Error NetConn::Close() {
  if (fd_ < 0) return opError("close", ErrNetClosing());
  int rc = closeFd();
  int err = errno;
  // Cleared even when close() failed, since the descriptor may already be released and a second
  // close could hit a reused number.
  fd_ = -1;
  if (rc != 0) return opError("close", ErrnoError(err));
  return {};
}

}  // namespace s7
