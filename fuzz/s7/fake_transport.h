#pragma once
// A transport that answers each request with the next reply cut from the
// fuzzer's input, so the client's reply parsing sees arbitrary bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>

#include "s7/transport.h"

namespace s7fuzz {

class FakeTransport : public s7::ClientHandler {
 public:
  FakeTransport(FuzzedDataProvider& fdp, int pdu) : fdp_(fdp), pdu_(pdu) {}
  core::Error Verify(std::span<const uint8_t>, std::span<const uint8_t>) override { return {}; }
  core::Result<s7::Bytes> Send(std::span<const uint8_t> request) override {
    // Requests fit the PDU length the client was given; only the fixed
    // 31-byte single-item read may exceed a PDU too small for any data.
    if (request.size() > std::max<size_t>(31, pdu_ < 0 ? 0 : static_cast<size_t>(pdu_))) __builtin_trap();
    if (fdp_.remaining_bytes() == 0) return core::New("no more replies");
    const size_t n = fdp_.ConsumeIntegralInRange<size_t>(0, 600);
    return fdp_.ConsumeBytes<uint8_t>(n);
  }
  int NegotiatedPDULength() const override { return pdu_; }

 private:
  FuzzedDataProvider& fdp_;
  int pdu_;
};

}  // namespace s7fuzz
