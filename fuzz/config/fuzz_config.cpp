// The start-up configuration file: YAML into the layered settings over the
// built-in defaults, then into the record; and the text conversions that the
// file and the environment values go through.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "sdk/driver/config/config_convert.h"
#include "sdk/driver/config/config_decode.h"

namespace {

void conversions(std::string_view text) {
  (void)driver::ParseDuration(text);
  (void)driver::ParseBool(text);
  (void)driver::SplitList(text);
  if (auto v = driver::ParseInt(text, -1000, 65535); v.ok() && (*v < -1000 || *v > 65535)) __builtin_trap();
  (void)driver::ParseInt(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
  if (auto v = driver::ParseUint(text, 255); v.ok() && *v > 255) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  conversions(text);

  driver::Settings s;
  driver::RegisterDefaults(s);
  if (s.ReadYaml(text, "config.yaml")) return 0;
  auto cfg = driver::DecodeConfig(s);
  if (cfg.ok()) (void)driver::FormatConfig(cfg.value());
  return 0;
}
