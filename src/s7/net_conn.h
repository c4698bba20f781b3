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

#include "s7/abort_signal.h"
#include "sdk/core/error.h"
#include "sdk/core/result.h"

namespace s7 {

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

class NetConn {
 public:
  ~NetConn();
  NetConn(const NetConn&) = delete;
  NetConn& operator=(const NetConn&) = delete;

  // Connects to "host:port". timeout > 0 bounds the connect, 0 leaves it to the
  // system, < 0 times out at once. With `abort`, the socket stays registered
  // with it until closed: firing it ends the connect or any later I/O at once.
  static core::Result<std::unique_ptr<NetConn>> Dial(const std::string& address, Duration timeout,
                                                     std::shared_ptr<AbortSignal> abort = nullptr);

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

  // Larger than any S7 frame of the PDU sizes we ask for, so a whole reply
  // fits one receive.
  static constexpr size_t kReadAhead = 1024;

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

}  // namespace s7
