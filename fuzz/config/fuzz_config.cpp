// The start-up configuration file: YAML into the layered settings over the
// built-in defaults, then into the record; and the text conversions that the
// file and the environment values go through.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "sdk/runtime/config/config_convert.h"
#include "sdk/runtime/config/config_decode.h"

namespace {

void conversions(std::string_view text) {
  (void)runtime::ParseDuration(text);
  (void)runtime::ParseBool(text);
  (void)runtime::SplitList(text);
  if (auto v = runtime::ParseInt(text, -1000, 65535); v.ok() && (*v < -1000 || *v > 65535)) __builtin_trap();
  (void)runtime::ParseInt(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
  if (auto v = runtime::ParseUint(text, 255); v.ok() && *v > 255) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  conversions(text);

  runtime::Settings s;
  runtime::RegisterDefaults(s);
  if (s.ReadYaml(text, "config.yaml")) return 0;
  auto cfg = runtime::DecodeConfig(s);
  if (cfg.ok()) (void)runtime::FormatConfig(cfg.value());
  return 0;
}
