#pragma once
// Socket failures as error values. The texts follow the usual network wording
// ("read tcp 127.0.0.1:5000->127.0.0.1:102: i/o timeout") because the driver's
// error advice classifies failures by lowercase phrases inside them.
#include <string>

#include "sdk/core/error.h"

namespace s7 {

// "i/o timeout": a connect time-out or a read/write deadline passed.
const core::Error& ErrDeadlineExceeded();
// "use of closed network connection": I/O on a stream that was closed.
const core::Error& ErrNetClosing();
// "operation was canceled": a connect given up because its AbortSignal fired.
const core::Error& ErrAborted();

// One failed network operation: "<op> <net> [<source>->]<addr>: <cause>".
class NetError final : public core::ErrorImpl {
 public:
  NetError(std::string op, std::string source, std::string addr, core::Error cause);
  const std::string& Message() const override { return text_; }
  const core::Error& Cause() const override { return cause_; }

  std::string Op;   // "dial", "read", "write"
  std::string Net;  // "tcp"
  std::string Source;
  std::string Addr;

 private:
  core::Error cause_;
  std::string text_;
};

core::Error NewNetError(std::string op, std::string source, std::string addr, core::Error cause);
// The text of an errno value in the lowercase form used inside network errors
// ("connection refused", "connection reset by peer", "broken pipe").
core::Error ErrnoError(int err);
// "<syscall>: <errno text>", e.g. "connect: connection refused".
core::Error SyscallError(const char* syscall, int err);
// The type name of an error's implementation, for diagnostic lines.
std::string ErrorTypeName(const core::Error& err);

}  // namespace s7
