// The simulator's request parsing from the byte stream on: the input is what
// a client sends on one connection (TPKT frames, COTP connection request and
// data units, S7 PDUs split over several units), delivered over loopback to a
// running simulator, which must answer in well-formed TPKT frames and close
// the connection when the client has finished sending.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "plcsim/cotp.h"
#include "plcsim/simulator.h"

namespace {

plcsim::PlcSimulator& simulator() {
  static plcsim::PlcSimulator* sim = [] {
    plcsim::Options o;
    o.maxConnections = 0;
    auto* s = new plcsim::PlcSimulator(std::move(o));
    if (s->Start()) __builtin_trap();
    return s;
  }();
  return *sim;
}

// A long campaign opens connections faster than closed ones leave TIME_WAIT,
// so a connect may find no local port for a moment: that is the host, not the
// simulator, and is tried again.
int connectTo(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int attempt = 0; attempt < 500; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) __builtin_trap();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    const int err = errno;
    ::close(fd);
    if (err != EADDRNOTAVAIL && err != EAGAIN && err != EINTR && err != ECONNREFUSED) __builtin_trap();
    ::usleep(10000);
  }
  __builtin_trap();
}

// Sends everything and reads until the simulator closes, both at once, so a
// long run of replies cannot block either side.
std::vector<uint8_t> exchange(int fd, const uint8_t* data, size_t size) {
  std::vector<uint8_t> got;
  size_t sent = 0;
  bool shut = false;
  uint8_t buf[4096];
  while (true) {
    if (sent == size && !shut) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    // A simulator that neither answers nor closes hangs here; libFuzzer's
    // -timeout reports it.
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      __builtin_trap();
    }
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) sent = size;  // closed by the simulator
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return got;
      if (n > 0) got.insert(got.end(), buf, buf + n);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& sim = simulator();
  const int fd = connectTo(sim.port());
  const auto reply = exchange(fd, data, size);
  ::close(fd);
  // Whatever the requests, the answer is a sequence of whole TPKT frames.
  size_t pos = 0;
  while (pos < reply.size()) {
    if (reply.size() - pos < plcsim::kDataHeader || reply[pos] != 3) __builtin_trap();
    const size_t len = size_t{reply[pos + 2]} << 8 | reply[pos + 3];
    if (len < plcsim::kDataHeader || len > reply.size() - pos) __builtin_trap();
    pos += len;
  }
  return 0;
}
