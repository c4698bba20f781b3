#pragma once
// Layout of S7 frames as sent and received: a TPKT header (4 bytes), the COTP
// data header (3) and the S7 header, then parameters and data. Offsets count
// from the first byte of the TPKT frame.
#include <cstddef>
#include <cstdint>
#include <span>

#include "s7/byte_reader.h"
#include "sdk/core/error.h"

namespace s7 {

inline constexpr size_t kTpktLengthAt = 2;    // u16: the whole frame
inline constexpr size_t kProtocolIdAt = 7;    // 0x32 for S7
inline constexpr size_t kRosctrAt = 8;        // message type, see below
inline constexpr size_t kPduRefAt = 11;       // u16: chosen by the requester, echoed in the reply
inline constexpr size_t kParamLengthAt = 13;  // u16
inline constexpr size_t kDataLengthAt = 15;   // u16

// Job requests: the parameters follow the 10-byte header.
inline constexpr size_t kJobFunctionAt = 17;
inline constexpr size_t kJobItemCountAt = 18;
inline constexpr size_t kJobHeaderSize = 19;  // through the item count
// Ack-data replies: the header carries an error word before the parameters.
inline constexpr size_t kAckErrorAt = 17;  // u16: error class and code
inline constexpr size_t kAckFunctionAt = 19;
inline constexpr size_t kAckItemCountAt = 20;
inline constexpr size_t kAckItemsAt = 21;  // first item's return code
// A single-item read reply: return code, transport size and length, then data.
inline constexpr size_t kReadDataAt = 25;
// Userdata replies (SZL, clock, blocks, security): the parameters follow the
// 10-byte header, the data part follows them.
inline constexpr size_t kUserDataSequenceAt = 24;  // echoed in the request for the next fragment
inline constexpr size_t kUserDataLastUnitAt = 26;  // 0: the last fragment
inline constexpr size_t kUserDataErrorAt = 27;     // u16
inline constexpr size_t kUserDataReturnCodeAt = 29;
inline constexpr size_t kUserDataLengthAt = 31;  // u16: bytes from kUserDataAt
inline constexpr size_t kUserDataAt = 33;

inline constexpr uint8_t kProtocolId = 0x32;
inline constexpr uint8_t kRosctrJob = 0x01;
inline constexpr uint8_t kRosctrAckData = 0x03;
inline constexpr uint8_t kFunctionRead = 0x04;
inline constexpr uint8_t kFunctionWrite = 0x05;
// Size of one variable specification of a read or write job.
inline constexpr size_t kRequestItemSize = 12;
// A read or write job carries at most this many items.
inline constexpr int kMaxJobItems = 20;
// Reply of a read job, S7 part: the ack header (12 bytes) and the parameter
// (2), then per item a 4-byte header, the data and a fill byte after odd data
// unless it is the last.
inline constexpr int64_t kReadReplyHeaderSize = 14;
inline constexpr int64_t kReadReplyItemHeaderSize = 4;

// One variable specification (12 bytes): syntax id, spec length and ANY
// syntax, then the transport size, the amount, the DB number, the area and
// the address (a bit address for byte transports, the element number for
// timers and counters, bits as given).
struct VarSpec {
  uint8_t transport = 0;
  uint16_t amount = 0;
  uint16_t db = 0;
  uint8_t area = 0;
  uint32_t address = 0;  // 24 bits on the wire
};
void PutVarSpec(ByteWriter& w, const VarSpec& spec);

// The bytes a data item's length field stands for: bits, reals and octet
// strings give it in bytes, every other transport in bits.
size_t DataLengthBytes(uint8_t transport, uint16_t lengthField);

// Largest number of items one read job may carry at `pduLength`: 20, or
// fewer when their variable specifications would not fit the PDU.
int MaxItemsPerRequest(int pduLength);

// Fills one multi-item read job against the PDU. A PLC refuses a job whole
// when either the request or its reply is longer than the negotiated PDU,
// so both are measured: the request as the client sends it (the whole
// frame), the reply by its S7 part.
class ReadBudget {
 public:
  ReadBudget(int pduLength, int maxItems);
  // Whether an item answering `dataBytes` fits beside those added.
  bool Fits(int64_t dataBytes) const;
  // Data bytes one more item could carry in the reply (negative: none).
  int64_t ReplyRoom() const;
  void Add(int64_t dataBytes);
  size_t Items() const { return items_; }
  bool Full() const { return items_ >= limit_; }
  void Clear();
  // Whether an item answering `dataBytes` fits a reply of its own.
  static bool FitsAlone(int pduLength, int64_t dataBytes);

 private:
  int64_t pdu_;
  size_t limit_;
  size_t items_ = 0;
  int64_t reply_ = kReadReplyHeaderSize;  // without a fill byte after the last item
  int64_t lastData_ = 0;
};

// Starts a read or write job: TPKT, COTP data, S7 header and the function
// with its item count; the parameter length counts `itemCount` variable
// specifications. Lengths that depend on what follows are set by FinishFrame
// and the caller.
void PutJobHeader(ByteWriter& w, uint8_t function, int itemCount);
// Sets the TPKT length to the bytes written.
void FinishFrame(ByteWriter& w);

// Whether `reply` answers `request`: an S7 reply must carry the request's PDU
// reference and, answering a job, its function; otherwise "CLI : invalid CPU
// answer". Frames too short to hold these fields pass, for the operation's own
// length checks to judge.
core::Error VerifyReply(std::span<const uint8_t> request, std::span<const uint8_t> reply);

}  // namespace s7
