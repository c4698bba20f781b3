/*
 * Rejects a certificate without its key or the reverse, then opens the CA, certificate and key
 * files in turn and returns the first failure; an empty path means the file is not configured and
 * passes.
 */
#include "sdk/mq/tls_files.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace mq {
namespace {

core::Error readable(const char* key, const std::string& path) {
  if (path.empty()) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::New(fmt::format("TLS {} {}: {}", key, path, std::strerror(errno)));
  return {};
}

}  // namespace

core::Error checkTlsFiles(const TlsConfig& tls) {
  if (tls.CertFile.empty() != tls.KeyFile.empty()) {
    return core::New("TLS certFile and keyFile must be given together");
  }
  if (auto err = readable("caFile", tls.CaFile)) return err;
  if (auto err = readable("certFile", tls.CertFile)) return err;
  return readable("keyFile", tls.KeyFile);
}

}  // namespace mq
