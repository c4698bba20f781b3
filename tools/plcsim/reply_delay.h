#pragma once
// The time a simulated CPU takes to answer one job, as written on the command
// line (--reply-delay) and in the memory file (plc.replyDelay).
#include <chrono>
#include <string_view>

#include "sdk/core/result.h"

namespace plcsim {

// Longest delay taken: beyond it a client's time-out would be the only thing
// measured.
inline constexpr std::chrono::microseconds kMaxReplyDelay = std::chrono::seconds(60);

// "0", or a whole number with the unit us, ms or s ("2ms", "500us").
core::Result<std::chrono::microseconds> ParseReplyDelay(std::string_view text);

}  // namespace plcsim
