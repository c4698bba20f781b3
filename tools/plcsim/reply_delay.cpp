/*
 * Splits the text into a number and a unit, scales it to microseconds and holds it to
 * kMaxReplyDelay.
 */
#include "reply_delay.h"

#include <charconv>
#include <cstdint>

namespace plcsim {

core::Result<std::chrono::microseconds> ParseReplyDelay(std::string_view text) {
  auto bad = [&] {
    return core::Errorf("reply delay {:?}: expected 0 or a whole number with us, ms or s (at most 60s)", text);
  };
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars takes no minus sign or leading blank for an unsigned type and reports overflow
  // through ec, so such texts end here.
  if (ec != std::errc{} || end == text.data()) return bad();
  const std::string_view unit(end, static_cast<size_t>(text.data() + text.size() - end));
  uint64_t scale = 0;
  if (unit == "us") {
    scale = 1;
  } else if (unit == "ms") {
    scale = 1000;
  } else if (unit == "s") {
    scale = 1000000;
  } else if (unit.empty() && n == 0) {
    scale = 1;
  } else {
    return bad();
  }
  // Compared before multiplying, so a huge number cannot wrap.
  if (n > static_cast<uint64_t>(kMaxReplyDelay.count()) / scale) return bad();
  // 60s gives 60000000; 61s was refused above, as 61 exceeds 60000000 / 1000000.
  return std::chrono::microseconds(static_cast<int64_t>(n * scale));
}

}  // namespace plcsim
