// The result document of a platform call's reply, the headers of a proxied
// HTTP request and the start stream's configuration, as the driver manager
// sends them. A decoded result is what the calling driver gets: it must
// write back as JSON unless it holds a number too large for a double.
#include <cstdint>
#include <string>

#include "sdk/core/json.h"
#include "sdk/runtime/link/link_decode.h"
#include "sdk/entity/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto v = runtime::DecodeResult(text); v.ok()) {
    auto again = core::json::Marshal(v.value());
    if (again.ok() && !runtime::DecodeResult(again.value()).ok()) __builtin_trap();
  }
  if (auto h = runtime::DecodeHeaders(text); h.ok() && text.empty() && !h->empty()) __builtin_trap();
  (void)entity::DecodeInstance(text);
  return 0;
}
