#pragma once
// Documents the driver manager sends inside its messages: the result of a
// platform call's reply and the headers of a proxied HTTP request.
#include <map>
#include <string>
#include <vector>

#include "sdk/core/result.h"
#include "sdk/core/value.h"

namespace runtime {

// The result document of a reply as a dynamic value; an empty text fails.
core::Result<core::Value> DecodeResult(const std::string& result);

// A JSON object of header name to texts; empty text or null: no headers.
core::Result<std::map<std::string, std::vector<std::string>>> DecodeHeaders(const std::string& raw);

}  // namespace runtime
