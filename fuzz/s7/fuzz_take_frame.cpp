// Arbitrary stream bytes, arriving in arbitrary pieces, through the frame
// taker of the connects that never wait.
#include <cstdint>

#include "s7/frame_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 64 + 1;  // bytes per receive
  s7::Bytes received;
  uint8_t pduType = 0;
  for (size_t at = 1; at < size;) {
    const size_t n = std::min(piece, size - at);
    received.insert(received.end(), data + at, data + at + n);
    at += n;
    for (;;) {
      auto frame = s7::TakeFrame(received, pduType);
      if (!frame) return 0;  // the stream is given up
      if (!*frame) {
        // Only part of one frame is left waiting for more.
        if (received.size() >= s7::kMaxFrameSize) __builtin_trap();
        break;
      }
      const s7::Bytes& f = **frame;
      const size_t len = size_t(f[2]) << 8 | f[3];
      if (len != f.size() || len < s7::kMinFrameSize || len > s7::kMaxFrameSize) __builtin_trap();
      if (f[5] != pduType) __builtin_trap();
    }
  }
  return 0;
}
