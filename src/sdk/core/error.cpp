/*
 * Builds chains of immutable error nodes and walks them through their causes. New, Wrap and
 * WithStack create the same node type and differ in which of message, cause and stack text they
 * fill. Error's accessors forward to the node, or fall back to empty values when there is none,
 * and a chain ends at the first nil cause.
 */
#include "sdk/core/error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>

namespace core {
namespace {

class SimpleError final : public ErrorImpl {
 public:
  SimpleError(std::string msg, Error cause, std::string stack)
      : msg_(std::move(msg)), cause_(std::move(cause)), stack_(std::move(stack)) {}
  const std::string& Message() const override { return msg_; }
  const Error& Cause() const override { return cause_; }
  std::string Detail() const override {
    if (stack_.empty()) return msg_;
    return msg_ + "\n" + stack_;
  }

 private:
  std::string msg_;
  Error cause_;
  std::string stack_;
};

const Error& nilError() {
  static const Error nil;
  return nil;
}
const std::string& emptyText() {
  static const std::string empty;
  return empty;
}

}  // namespace

const Error& ErrorImpl::Cause() const { return nilError(); }
std::string ErrorImpl::Detail() const { return Message(); }

const std::string& Error::Message() const { return impl_ ? impl_->Message() : emptyText(); }
std::string Error::Detail() const { return impl_ ? impl_->Detail() : std::string(); }
const Error& Error::Unwrap() const { return impl_ ? impl_->Cause() : nilError(); }

Error New(std::string message) {
  return Error(std::make_shared<SimpleError>(std::move(message), Error(), std::string()));
}

Error Wrap(Error cause, std::string message) {
  return Error(std::make_shared<SimpleError>(std::move(message), std::move(cause), std::string()));
}

Error WithStack(Error cause) {
  if (!cause) return cause;
  // Copied first, since cause is moved away below and would then give the empty text.
  std::string msg = cause.Message();
  // Skips two frames, CurrentStack and WithStack, so that the text starts at the caller.
  return Error(std::make_shared<SimpleError>(std::move(msg), std::move(cause), CurrentStack(2)));
}

bool Is(const Error& err, const Error& target) {
  // Without this a nil target would never match, as the loop stops before comparing a nil link.
  if (!target) return !err;
  for (const Error* e = &err; *e; e = &e->Unwrap()) {
    if (*e == target) return true;
  }
  return false;
}

const Error& Eof() {
  static const Error eof = New("EOF");
  return eof;
}

const Error& UnexpectedEof() {
  static const Error eof = New("unexpected EOF");
  return eof;
}

std::string CurrentStack(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = skip; i < n; ++i) {
    std::string line = symbols ? symbols[i] : "?";
    // Demangle "binary(mangled+0x12) [0x...]" when possible.
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    // The last test needs a name between '(' and '+': "app(_Z3foov+0x1a)" has open 3 and plus 11,
    // giving the seven characters "_Z3foov", while "app(+0x1a)" is kept as it is.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && demangled) line = line.substr(0, open + 1) + demangled + line.substr(plus);
      std::free(demangled);
    }
    out += line;
    out += '\n';
  }
  // One allocation holds the array and its strings, so the entries are not freed singly.
  std::free(symbols);
  return out;
}

}  // namespace core
