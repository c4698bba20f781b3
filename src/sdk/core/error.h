#pragma once
// Error values: a nil-able handle to an immutable error node. Wrapping keeps the
// inner error retrievable (Unwrap / Is / As), the way callers recognise failures
// by identity (Eof) or by concrete type (As<LogError>).
#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

namespace core {

class Error;

// Base of every concrete error. Subclass it to carry extra data (see As<T>).
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  virtual const std::string& Message() const = 0;
  // The wrapped cause, or a nil Error.
  virtual const Error& Cause() const;
  // Full detail (message plus stack text when recorded), used by "%+v".
  virtual std::string Detail() const;
};

class Error {
 public:
  Error() = default;  // nil: no error
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  bool IsNil() const { return impl_ == nullptr; }
  // Message text; the empty text for a nil error.
  const std::string& Message() const;
  std::string Detail() const;
  const Error& Unwrap() const;
  const ErrorImpl* Impl() const { return impl_.get(); }

  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// A plain error with a message text.
Error New(std::string message);
// An error whose text is `message` and which wraps `cause` (like %w).
Error Wrap(Error cause, std::string message);
// Same as Wrap but records the current call stack for Detail().
Error WithStack(Error cause);

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return New(fmt::format(f, std::forward<Args>(args)...));
}
// Formats the message and wraps `cause`; the format text decides where the
// cause's message appears, e.g. Wrapf(err, "读取配置错误: {}", err).
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(std::move(cause), fmt::format(f, std::forward<Args>(args)...));
}

// True when `target` (compared by identity) is err or anywhere in its chain.
bool Is(const Error& err, const Error& target);

// First error in the chain whose implementation is a T, or nullptr.
template <typename T>
const T* As(const Error& err) {
  for (const Error* e = &err; *e; e = &e->Unwrap()) {
    if (auto* p = dynamic_cast<const T*>(e->Impl())) return p;
  }
  return nullptr;
}

// End of data: the peer closed the stream ("EOF") or closed it mid-frame
// ("unexpected EOF"). Shared sentinels, recognisable through wrapping.
const Error& Eof();
const Error& UnexpectedEof();

// Call stack of the caller as text, one frame per line.
std::string CurrentStack(int skip = 1);

}  // namespace core

template <>
struct fmt::formatter<core::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const core::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Message()) : std::string_view("<nil>"), ctx);
  }
};
