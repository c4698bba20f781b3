#include "s7/net_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "s7/net_errors.h"

namespace s7 {
namespace {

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
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool passed(std::optional<SteadyTime> deadline) { return deadline && std::chrono::steady_clock::now() >= *deadline; }

// Closes a socket of a connect attempt, unregistering it first.
void closeAttempt(int fd, AbortSignal* abort) {
  if (abort) abort->Remove(fd);
  close(fd);
}

// Connects one resolved address; the socket stays non-blocking on success and
// stays registered with `abort`.
core::Error connectOne(const addrinfo* ai, std::optional<SteadyTime> deadline, AbortSignal* abort, int& outFd) {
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
  outFd = fd;
  return {};
}

}  // namespace

NetConn::~NetConn() {
  if (fd_ >= 0) closeFd();
}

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

  auto colon = address.rfind(':');
  if (colon == std::string::npos) return fail(core::Errorf("address {}: missing port in address", address));
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return fail(core::Errorf("lookup {}: {}", host, gai_strerror(rc)));
  }
  core::Error last = core::New("no suitable address found");
  int fd = -1;
  std::string remote;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    last = connectOne(ai, deadline, abort.get(), fd);
    if (!last) {
      remote = sockaddrText(ai->ai_addr);
      break;
    }
    if (core::Is(last, ErrDeadlineExceeded()) || core::Is(last, ErrAborted())) break;
  }
  freeaddrinfo(list);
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
  return {};
}

core::Error NetConn::ReadFull(std::span<uint8_t> buf, bool frameStart) {
  if (fd_ < 0) return opError("read", ErrNetClosing());
  // A frame's first bytes are the reply to a request just sent, which the
  // PLC takes milliseconds to answer: waiting before the first read spares
  // the failed read every exchange would make.
  if (frameStart && !buf.empty()) {
    if (auto err = waitFor(POLLIN, "read")) return err;
  }
  size_t done = 0;
  while (done < buf.size()) {
    if (passed(deadline_)) return opError("read", ErrDeadlineExceeded());
    ssize_t n = recv(fd_, buf.data() + done, buf.size() - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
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

core::Error NetConn::Close() {
  if (fd_ < 0) return opError("close", ErrNetClosing());
  int rc = closeFd();
  int err = errno;
  fd_ = -1;
  if (rc != 0) return opError("close", ErrnoError(err));
  return {};
}

}  // namespace s7
