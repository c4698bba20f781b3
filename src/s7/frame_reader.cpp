#include "s7/frame_reader.h"

#include <algorithm>

namespace s7 {

const core::Error& ErrInvalidPDU() {
  static const core::Error e = core::New("s7: invalid pdu");
  return e;
}

core::Result<Bytes> ReadFrame(const ReadFullFn& readFull, uint8_t& lastPDUType, const HeaderErrorFn& onHeaderError) {
  // Lengths are checked before the body is read, so no frame outgrows this.
  Bytes buf(kMaxFrameSize);
  std::span<uint8_t> all(buf);
  size_t length = 0;
  for (;;) {
    if (auto err = readFull(all.subspan(0, 4), true)) {
      if (onHeaderError) onHeaderError(err);
      return err;
    }
    length = *ByteReader(all).U16At(2);
    if (length == kIsoHeaderSize) {
      // A COTP-only frame (keep-alive, acknowledgement): consume and go on.
      if (auto err = readFull(all.subspan(4, 3), false)) return err;
      continue;
    }
    if (length < kMinFrameSize || length > kMaxFrameSize) return ErrInvalidPDU();
    break;
  }
  // The COTP header and the body in one read (one system call less per
  // reply): the TPKT length covers both.
  if (auto err = readFull(all.subspan(4, length - 4), false)) return err;
  lastPDUType = buf[5];
  buf.resize(length);
  return buf;
}

core::Result<std::optional<Bytes>> TakeFrame(Bytes& received, uint8_t& lastPDUType) {
  static const core::Error incomplete = core::New("incomplete frame");
  size_t pos = 0;
  size_t frameAt = 0;  // where the last header read began: what lies before it is consumed
  auto fromBuffer = [&](std::span<uint8_t> buf, bool frameStart) -> core::Error {
    if (frameStart) frameAt = pos;
    if (received.size() - pos < buf.size()) return incomplete;
    std::copy_n(received.begin() + static_cast<ptrdiff_t>(pos), buf.size(), buf.begin());
    pos += buf.size();
    return {};
  };
  uint8_t pduType = lastPDUType;
  auto frame = ReadFrame(fromBuffer, pduType);
  if (!frame) {
    if (!core::Is(frame.error(), incomplete)) return frame.error();
    received.erase(received.begin(), received.begin() + static_cast<ptrdiff_t>(frameAt));
    return std::optional<Bytes>();
  }
  received.erase(received.begin(), received.begin() + static_cast<ptrdiff_t>(pos));
  lastPDUType = pduType;
  return std::optional<Bytes>(std::move(frame).value());
}

}  // namespace s7
