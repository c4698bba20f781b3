/*
 * Builds the error values that socket code reports, as text in layers. An errno becomes a
 * lowercase phrase, may gain the name of the system call, and ends up as the cause inside a
 * network error that adds operation and addresses. Fixed conditions come from shared objects
 * instead, each created on first use.
 */
#include "s7/net_errors.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

namespace s7 {

const core::Error& ErrDeadlineExceeded() {
  static const core::Error e = core::New("i/o timeout");
  return e;
}

const core::Error& ErrNetClosing() {
  static const core::Error e = core::New("use of closed network connection");
  return e;
}

const core::Error& ErrAborted() {
  static const core::Error e = core::New("operation was canceled");
  return e;
}

// The text is built once, from the members, since the parameters are already moved from by then.
// An empty source drops the "->" part too, giving "dial tcp host:102: ..." for instance.
NetError::NetError(std::string op, std::string source, std::string addr, core::Error cause)
    : Op(std::move(op)), Net("tcp"), Source(std::move(source)), Addr(std::move(addr)), cause_(std::move(cause)) {
  text_ = Op + " " + Net + " ";
  if (!Source.empty()) text_ += Source + "->";
  text_ += Addr + ": " + cause_.Message();
}

core::Error NewNetError(std::string op, std::string source, std::string addr, core::Error cause) {
  return core::Error(std::make_shared<NetError>(std::move(op), std::move(source), std::move(addr), std::move(cause)));
}

core::Error ErrnoError(int err) {
  // A closed descriptor yields the shared closing error instead of the system's own wording.
  if (err == EBADF) return ErrNetClosing();
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  // The unsigned char cast matters: tolower is undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return core::New(std::move(text));
}

core::Error SyscallError(const char* syscall, int err) {
  core::Error cause = ErrnoError(err);
  return core::Wrap(cause, fmt::format("{}: {}", syscall, cause.Message()));
}

// typeid on the dereferenced implementation gives its dynamic type; if demangling fails, the raw
// name is used.
std::string ErrorTypeName(const core::Error& err) {
  if (!err) return "<nil>";
  const core::ErrorImpl& impl = *err.Impl();
  const char* mangled = typeid(impl).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  return "*" + name;
}

}  // namespace s7
