#pragma once
// Failure logging with operator suggestions for known connection errors.
#include <string>

#include "sdk/core/context.h"
#include "sdk/core/error.h"
#include "sdk/runtime/tcp_err_suggest.h"

namespace codec {

struct Suggestion {
  int category = runtime::kErrUnclassified;
  std::string suggest;  // replaces the caller's description when not empty
  core::Error err;      // the classified error
};

Suggestion ErrSuggest(const core::Error& err);

// What the operator is told to check for `err`: the classification's
// description and notice, "" when it is not a known failure.
std::string Advice(const core::Error& err);

// Logs `err` at error level with its classification attached to the record:
// the suggestion when there is one, else `description`.
void LogDetailError(const core::Context& ctx, const core::Error& err, const std::string& description);

}  // namespace codec
