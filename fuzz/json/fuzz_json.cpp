// Outside JSON through the reader and back through the platform writer. A
// document that parses holds no NaN, so re-encoding may only fail on an
// overflowing number (read as infinity); what encodes must read back to an
// equal value whose encoding is stable from then on.
#include <cstdint>
#include <string_view>

#include "sdk/core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = core::json::Parse(text);
  if (!parsed.ok()) return 0;
  (void)core::json::FindMember(parsed.value(), "id");
  core::Value v = core::json::FromJson(parsed.value());

  auto first = core::json::Marshal(v);
  core::json::Writer w;
  core::Error werr = w.Value(v);
  // Both entry points agree on success and on the text.
  if (first.ok() == bool(werr)) __builtin_trap();
  if (!first.ok()) return 0;
  if (w.str() != first.value()) __builtin_trap();

  auto again = core::json::Parse(first.value());
  if (!again.ok()) __builtin_trap();
  core::Value v2 = core::json::FromJson(again.value());
  if (!(v2 == v)) __builtin_trap();
  // "-0" reads back as an integer zero, so the second text may differ from the
  // first; from there on the encoding must be stable.
  auto second = core::json::Marshal(v2);
  if (!second.ok()) __builtin_trap();
  auto third = core::json::Parse(second.value());
  if (!third.ok()) __builtin_trap();
  auto again2 = core::json::Marshal(core::json::FromJson(third.value()));
  if (!again2.ok() || again2.value() != second.value()) __builtin_trap();
  return 0;
}
