#pragma once
// Data-point publication: the bus message of one device's readings, the table
// resolution shared with warnings, and the worker behind Application::WritePoints.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/context.h"
#include "sdk/core/json.h"
#include "sdk/core/result.h"
#include "sdk/core/value.h"
#include "sdk/entity/entity.h"
#include "sdk/entity/json.h"

namespace runtime {

class Application;
class Client;

// `tableId` when given, else the table of the device from the link's lookup
// (no link: nothing is found).
core::Result<std::string> ResolveTable(const Client* cli, const std::string& tableId, const std::string& deviceId);

// Publishes with a deadline of its own (the bus time-out), not derived from the
// caller: a caller giving up must not cut a publication short.
core::Error PublishWithTimeout(Application& a, const std::vector<std::string>& topic, std::string_view json);
core::Error PublishPayload(Application& a, const std::vector<std::string>& topic, const core::Bytes& payload);

// The worker after the table id is settled: converts and checks every field,
// keeps previous values, builds the message and publishes it.
core::Error writePoints(Application& a, const core::Context& ctx, const std::string& tableId, const entity::Point& p);

// Leading and trailing white space removed (ASCII and the Unicode spaces).
std::string TrimSpace(const std::string& s);

// Milliseconds since the Unix epoch accepted in a point: thirteen digits.
inline constexpr int64_t kMinPointTime = 1000000000000;
inline constexpr int64_t kMaxPointTime = 9999999999999;

}  // namespace runtime
