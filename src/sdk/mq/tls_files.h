#pragma once
// Checks of the TLS files named in a bus configuration, made before a
// connection so that a wrong path reads as such rather than as a failed
// handshake.
#include "sdk/core/error.h"
#include "sdk/mq/config.h"

namespace mq {

// A certificate needs its key and the other way round; every named file must
// be readable. The error names the key and the path, never the contents.
core::Error checkTlsFiles(const TlsConfig& tls);

}  // namespace mq
