// Driver configuration and command bodies from the driver manager through the
// decoders, and a decoded configuration through the device merge.
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/debug_logger.h"
#include "models/decode.h"
#include "plc_driver/device.h"

namespace {

void mergeChecked(models::SiemensConfigs cfg) {
  size_t listed = 0;
  for (const auto& t : cfg.Tables) listed += t.Devices.size();
  auto devices = plc_driver::Models2Devices(core::Context(), std::move(cfg));
  if (!devices.ok()) return;
  // The merge only drops devices, and every kept one has its timing resolved.
  if (devices->size() > listed) __builtin_trap();
  for (const auto& d : *devices) {
    const auto& s = d.DeviceConfig.Settings;
    if (s.Interval == 0 || s.IdleTimeout == 0 || s.Timeout == 0) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::InitDebugLogger();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto cfg = models::DecodeSiemensConfigs(text); cfg.ok()) mergeChecked(std::move(cfg.value()));
  (void)models::DecodeCommand(text);
  (void)models::DecodeWriteTagCmd(text);
  return 0;
}
