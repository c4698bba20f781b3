// Arbitrary stream bytes through the reply frame reader.
#include <cstdint>
#include <cstring>

#include "s7/frame_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  auto readFull = [&](std::span<uint8_t> buf, bool frameStart) -> core::Error {
    const size_t n = std::min(buf.size(), size - pos);
    if (n > 0) std::memcpy(buf.data(), data + pos, n);
    pos += n;
    if (n == buf.size()) return {};
    return (n == 0 && frameStart) ? core::Eof() : core::UnexpectedEof();
  };
  for (int frames = 0; frames < 64; ++frames) {
    uint8_t pduType = 0;
    auto frame = s7::ReadFrame(readFull, pduType);
    if (!frame) break;
    // A returned frame is whole: its TPKT length is its size, within the limits.
    const size_t len = size_t((*frame)[2]) << 8 | (*frame)[3];
    if (len != frame->size() || len < s7::kMinFrameSize || len > s7::kMaxFrameSize) __builtin_trap();
    if ((*frame)[5] != pduType) __builtin_trap();
  }
  return 0;
}
