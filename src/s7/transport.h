#pragma once
// The seams between the S7 client and its transport. The client holds a
// ClientHandler; the TCP handler is the real one, tests and fuzzers put in
// their own.
#include <cstdint>
#include <span>

#include "s7/byte_reader.h"
#include "s7/trace.h"
#include "sdk/core/error.h"
#include "sdk/core/result.h"

namespace s7 {

// A frame passed between client and handler.
struct ProtocolDataUnit {
  Bytes Data;
};

class Packager {
 public:
  virtual ~Packager() = default;
  // Whether `response` answers `request`; an error refuses the reply.
  virtual core::Error Verify(std::span<const uint8_t> request, std::span<const uint8_t> response) = 0;
};

class Transporter {
 public:
  virtual ~Transporter() = default;
  // One exchange: a complete request frame out, the complete reply frame
  // (TPKT and COTP headers included) back.
  virtual core::Result<Bytes> Send(std::span<const uint8_t> request) = 0;
};

class ClientHandler : public Packager, public Transporter {
 public:
  // The PDU length granted by the PLC; requests are sized by it.
  virtual int NegotiatedPDULength() const = 0;
  // Where the client's protocol traces go.
  virtual void Trace(std::string_view text) const { StdoutTrace(text); }
};

}  // namespace s7
