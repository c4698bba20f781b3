/*
 * Implements errors that keep the wrapped error's message, carry a suggestion and a focus, and
 * append a stack text to the detail when one is set.
 */
#include "sdk/logger/logger.h"

namespace logger {

LogError::LogError(std::string suggest, Focus where, core::Error err)
    : Suggest(std::move(suggest)), focus(where), ERR(std::move(err)) {}

const std::string& LogError::Message() const { return ERR.Message(); }

std::string LogError::Detail() const {
  std::string out = ERR.Detail();
  if (!stack.empty()) {
    out += '\n';
    out += stack;
  }
  return out;
}

core::Error NewErrorFocusNotice(const std::string& suggest, const core::Error& err) {
  // A null error stays null, so callers can pass a result on without testing it first.
  if (!err) return core::Error();
  auto le = std::make_shared<LogError>(suggest, 1, err);
  le->stack = core::CurrentStack(2);
  return core::Error(std::move(le));
}

}  // namespace logger
