// The start stream's configuration document and the tag records inside the
// driver manager's documents. A decoded tag must encode, and its encoding must
// decode to a tag with the same encoding.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string_view>

#include "sdk/core/json.h"
#include "sdk/entity/json.h"

namespace {

void tagRoundTrip(const nlohmann::json& j) {
  entity::Tag tag;
  if (entity::Decode(j, &tag)) return;
  // Doubles that read as infinity (1e400) have no encoding; that must fail cleanly.
  auto first = entity::Marshal(tag);
  if (!first.ok()) return;
  auto parsed = core::json::Parse(first.value());
  if (!parsed.ok()) __builtin_trap();
  entity::Tag again;
  if (entity::Decode(parsed.value(), &again)) __builtin_trap();
  auto second = entity::Marshal(again);
  if (!second.ok() || second.value() != first.value()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)entity::DecodeInstance(text);
  auto parsed = core::json::Parse(text);
  if (!parsed.ok()) return 0;
  tagRoundTrip(parsed.value());
  entity::Range range;
  (void)entity::Decode(parsed.value(), &range);
  entity::TagValue tv;
  (void)entity::Decode(parsed.value(), &tv);
  return 0;
}
