/*
 * Builds key/value metadata from the configuration: the service, project and driver identity with
 * hex-encoded values, and a project entry left as plain text.
 */
#include "sdk/driver/grpc_metadata.h"

#include "sdk/driver/config.h"

namespace driver {

std::string HexText(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  // unsigned char keeps bytes from 0x80 up non-negative, so c >> 4 stays within 0..15.
  for (unsigned char c : text) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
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

}  // namespace driver
