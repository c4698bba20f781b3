#pragma once
// Reads one reply frame (TPKT + COTP + S7) from a stream with exact-length
// reads. Separate from the socket so that it can be driven by any byte source.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "s7/byte_reader.h"
#include "sdk/core/error.h"
#include "sdk/core/result.h"

namespace s7 {

inline constexpr int kIsoPDUSize = 480;   // PDU length we ask for
inline constexpr int kIsoHeaderSize = 7;  // TPKT (4) + COTP data header (3)
inline constexpr int kMinFrameSize = 16;
inline constexpr int kMaxFrameSize = kIsoPDUSize + kIsoHeaderSize;

// Reads exactly buf.size() bytes; frameStart marks the first read of a frame,
// where the end of the stream is a clean "EOF".
using ReadFullFn = std::function<core::Error(std::span<uint8_t> buf, bool frameStart)>;
// Told about a failed TPKT header read before the error is returned.
using HeaderErrorFn = std::function<void(const core::Error&)>;

// Skips COTP-only frames (TPKT length 7), rejects lengths outside 16..487 with
// "s7: invalid pdu" and returns the whole frame. lastPDUType receives the COTP
// PDU type of the returned frame.
core::Result<Bytes> ReadFrame(const ReadFullFn& readFull, uint8_t& lastPDUType,
                              const HeaderErrorFn& onHeaderError = {});

// The first reply frame of the bytes received so far, by ReadFrame's rules,
// for a caller that receives without blocking: the frame, with its bytes and
// the COTP-only frames before it taken off the front of `received`; nullopt
// while the frame is incomplete (complete COTP-only frames are taken off all
// the same, so `received` never holds more than one partial frame beyond
// what came after it); or ReadFrame's error.
core::Result<std::optional<Bytes>> TakeFrame(Bytes& received, uint8_t& lastPDUType);

// Error text of a frame whose length is out of bounds.
const core::Error& ErrInvalidPDU();

}  // namespace s7
