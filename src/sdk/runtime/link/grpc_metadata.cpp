/*
 * Builds the key and value pairs attached to gRPC calls, hex for the identity and plain text for
 * the project, and checks values before they are sent.
 */
#include "sdk/runtime/link/grpc_metadata.h"

#include "sdk/core/format.h"
#include "sdk/runtime/config/config.h"

namespace runtime {

std::string HexText(std::string_view text) {
  return core::Hex({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

Metadata IdentityMetadata(const Config& cfg) {
  return {
      {"serviceid", HexText(cfg.ServiceID)},
      {"projectid", HexText(cfg.Project)},
      {"driverid", HexText(cfg.Driver.ID)},
      {"drivername", HexText(cfg.Driver.Name)},
  };
}

Metadata ProjectMetadata(const Config& cfg) { return {{"x-request-project", cfg.Project}}; }

core::Error CheckMetadata(const Metadata& md) {
  for (const auto& [key, value] : md) {
    // As unsigned, a UTF-8 byte such as 0xE4 compares as 228 and is refused; an empty value
    // passes.
    for (unsigned char c : value) {
      if (c < 0x20 || c > 0x7E) return core::Errorf("元数据{}的值含有非ASCII或控制字符", key);
    }
  }
  return {};
}

}  // namespace runtime
