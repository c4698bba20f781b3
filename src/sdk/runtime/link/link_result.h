#pragma once
// The reply document of every request: {"code":..,"error":..,"result":..}.
#include <functional>
#include <string>

#include "sdk/core/context.h"
#include "sdk/core/error.h"
#include "sdk/core/result.h"
#include "sdk/core/value.h"

namespace runtime {

// Code 200 with the value, or 400 with the error text and a null result. A
// result that cannot be written as JSON gives the empty text.
std::string ReplyJson(const core::Result<core::Value>& r);
// A reply without a result (the configuration): 200 and null, or 400.
std::string ReplyJson(const core::Error& err);

// Runs a driver operation; anything it throws is logged with `ctx` and turned
// into an error, so a faulty driver never ends the stream or the process.
core::Result<core::Value> Guarded(const core::Context& ctx, const std::function<core::Result<core::Value>()>& op);

}  // namespace runtime
