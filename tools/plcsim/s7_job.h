#pragma once
// Answers one S7 PDU (the bytes after the COTP header) the way an S7-200 SMART
// does: setup communication, read variable and write variable with per-item
// return codes; anything else is refused in the reply header.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "memory.h"

namespace plcsim {

inline constexpr uint8_t kFuncSetup = 0xF0;
inline constexpr uint8_t kFuncRead = 0x04;
inline constexpr uint8_t kFuncWrite = 0x05;
inline constexpr size_t kMaxItems = 20;
// The smallest PDU the simulator grants or is configured with: below it the
// fixed part of some answers (a userdata answer's 26 bytes and its first
// data) would not fit, and no client asks for so little.
inline constexpr uint16_t kMinPdu = 64;

// Item return codes.
inline constexpr uint8_t kItemOk = 0xFF;
inline constexpr uint8_t kItemAddress = 0x05;       // address invalid or out of range
inline constexpr uint8_t kItemType = 0x06;          // data type not supported
inline constexpr uint8_t kItemInconsistent = 0x07;  // write data does not fit the item
inline constexpr uint8_t kItemNoObject = 0x0A;      // area or data block does not exist

// Header error words (class << 8 | code).
inline constexpr uint16_t kErrNoFunction = 0x8104;  // function not available
inline constexpr uint16_t kErrSyntax = 0x8404;      // the function cannot be performed
inline constexpr uint16_t kErrPduSize = 0x8500;     // request or reply too large

enum class JobKind { Setup, Read, Write, Other };

// Per-connection protocol state.
struct Session {
  uint16_t configuredPdu = 240;
  uint16_t pdu = 240;  // granted by the last setup; the configured size before
  ControlSession control;
};

// A read counter (PlcState::readCounters) that a read took: its V offset and
// the value the reply carries; the counter holds the next one.
struct CountedRead {
  size_t at = 0;
  uint32_t value = 0;
};

struct JobReply {
  JobKind kind = JobKind::Other;
  size_t items = 0;                  // item count of a read or write request
  Bytes s7;                          // reply PDU; empty when there is nothing to answer
  bool drop = false;                 // not an S7 PDU: a PLC closes the connection
  std::vector<CountedRead> counted;  // of a read reply
};

JobReply AnswerJob(std::span<const uint8_t> pdu, Session& session, Memory& memory);

// Offsets inside an ack-data S7 header, used by fault injection.
inline constexpr size_t kPduRefAt = 4;
inline constexpr size_t kHeaderErrorClass = 10;
inline constexpr size_t kHeaderSize = 12;

}  // namespace plcsim
