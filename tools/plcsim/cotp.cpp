/*
 * Builds the TPKT and COTP frames that go back to a client. ConnectConfirm reads a connection
 * request and answers it, DataFrame wraps an S7 message, and CotpOnlyFrame is a fixed frame
 * without payload. The first two write zeros for the TPKT length and call PatchTpktLength last,
 * once the size is final.
 */
#include "cotp.h"

#include <algorithm>

#include "reader.h"

namespace plcsim {
namespace {
constexpr uint8_t kParamTpduSize = 0xC0;
constexpr uint8_t kParamCallingTsap = 0xC1;
constexpr uint8_t kParamCalledTsap = 0xC2;
constexpr uint8_t kTpdu1024 = 0x0A;
constexpr uint16_t kOwnReference = 0x0001;
}  // namespace

// The length is big-endian and includes the 4-byte header. A frame too short to hold the field is
// left alone.
void PatchTpktLength(Bytes& frame) {
  if (frame.size() < kTpktHeader) return;
  frame[2] = static_cast<uint8_t>(frame.size() >> 8);
  frame[3] = static_cast<uint8_t>(frame.size());
}

std::optional<Bytes> ConnectConfirm(std::span<const uint8_t> request) {
  Reader r(request);
  if (!r.Skip(kTpktHeader)) return std::nullopt;
  auto li = r.U8();
  // The length indicator does not count itself. Six bytes are the fixed part: type, two references
  // of 2 bytes and the class.
  if (!li || *li < 6) return std::nullopt;
  auto body = r.Take(*li);
  if (!body) return std::nullopt;
  Reader b(*body);
  b.Skip(1);  // PDU type
  b.Skip(2);  // destination reference, 0 in a request
  auto srcRef = b.U16();
  auto cls = b.U8();
  if (!cls || (*cls >> 4) != 0) return std::nullopt;  // class 0 only

  Bytes out = {0x03, 0x00, 0x00, 0x00, 0x00, kCotpCC};
  // The caller's source reference goes back as the destination reference, followed by our own.
  out.push_back(static_cast<uint8_t>(*srcRef >> 8));
  out.push_back(static_cast<uint8_t>(*srcRef));
  out.push_back(static_cast<uint8_t>(kOwnReference >> 8));
  out.push_back(static_cast<uint8_t>(kOwnReference));
  out.push_back(0x00);
  while (b.Left() > 0) {
    auto code = b.U8();
    auto len = b.U8();
    if (!len) return std::nullopt;
    auto value = b.Take(*len);
    if (!value) return std::nullopt;
    // The size code is a power of two, so a request for 0x0B (2048) is answered with 0x0A (1024),
    // while 0x09 (512) stays. Parameters that match neither branch are left out of the reply.
    if (*code == kParamTpduSize && *len == 1) {
      out.insert(out.end(), {kParamTpduSize, 1, std::min((*value)[0], kTpdu1024)});
    } else if (*code == kParamCallingTsap || *code == kParamCalledTsap) {
      out.push_back(*code);
      out.push_back(*len);
      out.insert(out.end(), value->begin(), value->end());
    }
  }
  // Subtracts the TPKT header and this byte itself: without parameters 11 - 5 = 6. Echoed
  // parameters are no longer than those received, so the value fits one byte.
  out[4] = static_cast<uint8_t>(out.size() - 5);
  PatchTpktLength(out);
  return out;
}

Bytes DataFrame(std::span<const uint8_t> s7) {
  Bytes out = {0x03, 0x00, 0x00, 0x00, 0x02, kCotpDT, 0x80};
  out.insert(out.end(), s7.begin(), s7.end());
  PatchTpktLength(out);
  return out;
}

Bytes CotpOnlyFrame() { return {0x03, 0x00, 0x00, 0x07, 0x02, kCotpDT, 0x00}; }

}  // namespace plcsim
