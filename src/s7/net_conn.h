#pragma once
// A TCP client stream on a plain POSIX socket. The socket is non-blocking and
// every wait goes through poll(), so a deadline bounds each read and write.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "s7/abort_signal.h"
#include "sdk/core/error.h"
#include "sdk/core/result.h"

struct addrinfo;

namespace s7 {

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

class NetConn {
 public:
  // Larger than any S7 frame of the PDU sizes we ask for, so a whole reply
  // fits one receive.
  static constexpr size_t kReadAhead = 1024;

  ~NetConn();
  NetConn(const NetConn&) = delete;
  NetConn& operator=(const NetConn&) = delete;

  // Connects to "host:port". timeout > 0 bounds the connect, 0 leaves it to the
  // system, < 0 times out at once. With `abort`, the socket stays registered
  // with it until closed: firing it ends the connect or any later I/O at once.
  static core::Result<std::unique_ptr<NetConn>> Dial(const std::string& address, Duration timeout,
                                                     std::shared_ptr<AbortSignal> abort = nullptr);

  // For a caller that waits on many streams in one poll(): the socket, and
  // sends and receives that never wait. SendSome returns the bytes the socket
  // took now (0: wait for POLLOUT); ReceiveSome appends what has arrived, at
  // most `max` bytes, nothing when nothing has (wait for POLLIN), and fails
  // when the peer ended the stream.
  int Fd() const { return fd_; }
  core::Result<size_t> SendSome(std::span<const uint8_t> data);
  core::Error ReceiveSome(std::vector<uint8_t>& into, size_t max);
  // Bytes received before the stream is handed on (what came after the
  // frames taken off); the next reads hand them out first. At most the
  // read-ahead buffer's size.
  core::Error PutAhead(std::span<const uint8_t> bytes);

  // Deadline of later reads and writes; nullopt: none.
  core::Error SetDeadline(std::optional<SteadyTime> deadline);
  // Writes all of data.
  core::Error Write(std::span<const uint8_t> data);
  // Fills buf exactly. When the peer ends the stream before the first byte the
  // error wraps core::Eof() if frameStart is set, else core::UnexpectedEof();
  // after some bytes it always wraps core::UnexpectedEof().
  // Small reads are served from one receive of whatever has arrived, so a
  // reply's header and body cost one system call, not one each; bytes read
  // ahead are handed out by the next reads in stream order.
  core::Error ReadFull(std::span<uint8_t> buf, bool frameStart);
  core::Error Close();

  const std::string& LocalAddr() const { return local_; }
  const std::string& RemoteAddr() const { return remote_; }

 private:
  NetConn(int fd, std::string local, std::string remote, std::shared_ptr<AbortSignal> abort)
      : fd_(fd), local_(std::move(local)), remote_(std::move(remote)), abort_(std::move(abort)) {}
  // Unregisters from the abort signal, then closes.
  int closeFd();
  // Waits for `events`; an error when the deadline passes or poll fails.
  core::Error waitFor(short events, const char* op);
  core::Error opError(const char* op, core::Error cause) const;
  // Moves bytes read ahead into `out`; returns how many.
  size_t takeAhead(std::span<uint8_t> out);

  friend class PendingDial;

  int fd_;
  // After a request went out its reply takes the peer's time to answer (a
  // PLC cycle): the first read waits in poll() instead of trying a receive
  // that would find nothing.
  bool replyDue_ = false;
  std::array<uint8_t, kReadAhead> ahead_{};
  size_t aheadAt_ = 0, aheadEnd_ = 0;
  std::string local_;
  std::string remote_;
  std::optional<SteadyTime> deadline_;
  std::shared_ptr<AbortSignal> abort_;
};

// A Dial that does not wait, for a caller that waits on many sockets in one
// poll(): it resolves the address and starts connecting at once; whenever
// Fd() is writable the caller calls Advance, which ends the dial or goes on
// to the next address, and Expire when the dial's time-out passed. The
// outcome and its error texts are Dial's.
class PendingDial {
 public:
  // timeout < 0 fails at once; the caller keeps the time-out itself.
  PendingDial(std::string address, Duration timeout, std::shared_ptr<AbortSignal> abort);
  ~PendingDial();
  PendingDial(const PendingDial&) = delete;
  PendingDial& operator=(const PendingDial&) = delete;

  // The socket to wait on for POLLOUT; -1 once the dial ended.
  int Fd() const { return fd_; }
  bool Ended() const { return fd_ < 0; }
  void Advance();
  void Expire();
  // Once ended: the stream, or why the dial failed.
  core::Result<std::unique_ptr<NetConn>> Take();

 private:
  // Starts connecting to the next address until one is under way; ends the
  // dial when none is left.
  void startNext();
  void fail(core::Error cause);

  std::string address_;
  std::shared_ptr<AbortSignal> abort_;
  addrinfo* list_ = nullptr;           // the resolved addresses
  const addrinfo* next_ = nullptr;     // the next one to try
  const addrinfo* current_ = nullptr;  // the one being connected
  int fd_ = -1;
  std::unique_ptr<NetConn> conn_;
  core::Error err_;
};

}  // namespace s7
