#pragma once
// TPKT and COTP (class 0) framing of the simulator.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "memory.h"

namespace plcsim {

inline constexpr size_t kTpktHeader = 4;
inline constexpr size_t kDataHeader = 7;   // TPKT + COTP data header
inline constexpr size_t kMaxFrame = 4096;  // larger frames are no ISO-on-TCP we serve

inline constexpr uint8_t kCotpCR = 0xE0;
inline constexpr uint8_t kCotpCC = 0xD0;
inline constexpr uint8_t kCotpDR = 0x80;
inline constexpr uint8_t kCotpDT = 0xF0;

// Connection confirm for a connection request frame (whole TPKT frame): the
// TPDU size capped at 1024 and the TSAPs echoed. nullopt when malformed.
std::optional<Bytes> ConnectConfirm(std::span<const uint8_t> request);
// A TPKT frame carrying `s7` as the last COTP data unit.
Bytes DataFrame(std::span<const uint8_t> s7);
// A frame holding only a COTP data header, sent by some PLCs as keep-alive.
Bytes CotpOnlyFrame();
// Writes the frame's own size into its TPKT length field.
void PatchTpktLength(Bytes& frame);

}  // namespace plcsim
