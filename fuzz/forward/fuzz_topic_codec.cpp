// A topic column read from disk: whatever decodes must encode to a text that
// decodes to the same segments.
#include <cstdint>
#include <string_view>

#include "sdk/forward/topic_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto topic = forward::DecodeTopic(text);
  if (!topic.ok()) return 0;
  if (topic->empty()) __builtin_trap();
  auto again = forward::DecodeTopic(forward::EncodeTopic(*topic));
  if (!again.ok() || *again != *topic) __builtin_trap();
  return 0;
}
