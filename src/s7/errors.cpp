/*
 * Turns numeric failure codes into error values with fixed texts and reads the codes back out
 * again. A PLC return code first passes through CPUError or ItemError to become a client code;
 * NewError then wraps that in a ClientError, which looks up its text once, on construction.
 * ErrorCode, HasCode and IsSuccess later inspect the finished value by its number, not its text.
 * S7Error is a separate path with its own message table and does not take part in the client code
 * checks. Both tables are built on first use and only read afterwards, so concurrent lookups need
 * no lock.
 */
#include "s7/errors.h"

#include <fmt/format.h>

#include <memory>
#include <unordered_map>

namespace s7 {
namespace {

// The table is a static inside the function, so it is built on the first call and is ready even
// when another static initialiser asks for a text. Gaps in the numbering are allowed: 5 has no
// entry, for instance, and ErrorText falls back to its unknown-code form.
const std::unordered_map<int, const char*>& errorTexts() {
  // Keep the keys unique. A repeated key still compiles, but the map holds just one of the two
  // texts.
  static const std::unordered_map<int, const char*> texts = {
      {0x00000000, "OK"},
      {0x00000001, "SYS : Error creating the Socket"},
      {0x00000002, "TCP : Connection Timeout"},
      {0x00000003, "TCP : Connection Error"},
      {0x00000004, "TCP : Data receive Timeout"},
      {0x00000006, "TCP : Data send Timeout"},
      {0x00000007, "TCP : Error sending Data"},
      {0x00000008, "TCP : Connection reset by the Peer"},
      {0x00000009, "CLI : Client not connected"},
      {0x00002751, "TCP : Unreachable host"},
      {-5, "TCP : Error receiving Data"},
      {0x00010000, "ISO : Connection Error"},
      {0x00030000, "ISO : Invalid PDU received"},
      {0x00040000, "ISO : Invalid Buffer passed to Send/Receive"},
      {0x00100000, "CLI : Error in PDU negotiation"},
      {0x00200000, "CLI : invalid param(s) supplied"},
      {0x00300000, "CLI : Job pending"},
      {0x00400000, "CLI : too may items (>20) in multi read/write"},
      {0x00500000, "CLI : invalid WordLength"},
      {0x00600000, "CLI : Partial data written"},
      {0x00700000, "CPU : total data exceeds the PDU size"},
      {0x00800000, "CLI : invalid CPU answer"},
      {0x00900000, "CPU : Address out of range"},
      {0x00A00000, "CPU : Invalid Transport size"},
      {0x00B00000, "CPU : Data size mismatch"},
      {0x00C00000, "CPU : Item not available"},
      {0x00D00000, "CPU : Invalid value supplied"},
      {0x00E00000, "CPU : Cannot start PLC"},
      {0x00F00000, "CPU : PLC already RUN"},
      {0x01000000, "CPU : Cannot stop PLC"},
      {0x01100000, "CPU : Cannot copy RAM to ROM"},
      {0x01200000, "CPU : Cannot compress"},
      {0x01300000, "CPU : PLC already STOP"},
      {0x01400000, "CPU : Function not available"},
      {0x01500000, "CPU : Upload sequence failed"},
      {0x01600000, "CLI : Invalid data size received"},
      {0x01700000, "CLI : Invalid block type"},
      {0x01800000, "CLI : Invalid block number"},
      {0x01900000, "CLI : Invalid block size"},
      {0x01D00000, "CPU : Function not authorized for current protection level"},
      {0x01E00000, "CPU : Invalid password"},
      {0x01F00000, "CPU : No password to set or clear"},
      {0x02000000, "CLI : Job Timeout"},
      {0x02100000, "CLI : Partial data read"},
      {0x02200000, "CLI : The buffer supplied is too small to accomplish the operation"},
      {0x02300000, "CLI : function refused by CPU (Unknown error)"},
      {0x02400000, "CLI : Cannot perform (destroying)"},
      {0x02500000, "CLI : Invalid Param Number"},
      {0x02600000, "CLI : Cannot change this param now"},
      {0x02700000, "CLI : Function not implemented"},
  };
  return texts;
}

// Messages by error number (class * 256 + code). The apostrophes in "can’t",
// "isn’t" and "doesn’t" are U+2019, as the PLC tools print them.
const std::unordered_map<int, const char*>& s7Messages() {
  // These keys share a number range with errorTexts but not its meaning: 0x0001 is a missing I/O
  // module value here and a socket creation error there, so the two tables cannot be merged. The
  // key for class 0xD2 and code 0x09 is 210 * 256 + 9 = 53769, which is 0xD209.
  static const std::unordered_map<int, const char*> messages = {
      {0x0001, "No data from I/O module"},
      {0x0003,
       "object access not allowed: occurs when access to timer and counter data type is set to signed integer and not "
       "BCD"},
      {0x0004, "Not context"},
      {0x0005, "the desired address is beyond limit for this PLC"},
      {0x0006, "the CPU does not support reading a bit block of length<>1"},
      {0x0007, "Write data size error"},
      {0x000A, "the desired item is not available in the PLC"},
      {0x0101, "communication link not available"},
      {0x010A, "negative acknowledge / time out error"},
      {0x010C, "data does not exist or is locked"},
      {0x0200, "unknown error"},
      {0x0201, "wrong interface specified"},
      {0x0202, "too many interfaces"},
      {0x0203, "interface already initialized"},
      {0x0204, "interface already initialized with another connection"},
      {0x0205,
       "interface not initialized; this may be due to an invalid MPI address (local or remote ID) or the PLC is not "
       "communicating on the MPI network"},
      {0x0206, "can\u2019t set handle"},
      {0x0207, "data segment isn\u2019t locked"},
      {0x0209, "data field incorrect"},
      {0x0302, "block size is too small"},
      {0x0303, "block boundary exceeded"},
      {0x0313, "wrong MPI baud rate selected"},
      {0x0314, "highest MPI address is wrong"},
      {0x0315, "address already exists"},
      {0x031A, "not connected to MPI network"},
      {0x031B, "-"},
      {0x0320, "hardware error"},
      {0x0381, "hardware error"},
      {0x4001, "communication link unknown"},
      {0x4002, "communication link not available"},
      {0x4003, "MPI communication in progress"},
      {0x4004,
       "MPI connection down; this may be due to an invalid MPI address (local or remote ID) or the PLC is not "
       "communicating on the MPI network"},
      {0x8000, "interface Is busy"},
      {0x8001, "not permitted in this mode"},
      {0x8101, "hardware error"},
      {0x8103, "access to object not permitted"},
      {0x8104, "Not context"},
      {0x8105, "address invalid. This may be due to a memory address that is not valid for the PLC"},
      {0x8106, "data type not supported"},
      {0x8107, "data type not consistent"},
      {0x810A, "object doesn\u2019t exist. This may be due to a data block that doesn\u2019t exist in the PLC"},
      {0x8301, "not enough memory on CPU"},
      {0x8402, "maybe CPU already in RUN or already in STOP"},
      {0x8404, "serious error"},
      {0x8500, "wrong PDU (response data) size"},
      {0x8702, "Not address"},
      {0xD002, "Step7: variant of command is illegal."},
      {0xD004, "Step7: status for this command is illegal."},
      {0xD0A1, "Step7: function is not allowed in the current protection level."},
      {0xD201, "syntax error: block name"},
      {0xD202, "syntax error: function parameter"},
      {0xD203, "syntax error: block type"},
      {0xD204, "no linked data block in CPU"},
      {0xD205, "object already exists"},
      {0xD206, "object already exists"},
      {0xD207, "data block in EPROM"},
      {0xD209, "block doesn\u2019t exist"},
      {0xD20E, "no block available"},
      {0xD210, "block number too large"},
      {0xD240, "coordination rules were violated"},
      {0xD241, "protection level too low"},
      {0xD242, "protection violation while processing F-blocks; F-blocks can only be processed after password input"},
      {0xD401, "invalid SSL ID"},
      {0xD402, "invalid SSL index"},
      {0xD406, "information doesn\u2019t exist"},
      {0xD409, "diagnosis: DP Error"},
      {0xD802, "this job does not exist"},
      {0xDC01, "maybe invalid BCD code or Invalid time format"},
      {0xEF01, "wrong ID2, cyclic job handle"},
      {0xFFCF, "API function called with an invalid parameter"},
      {0xFFFF, "timeout, check RS232 interface"},
  };
  return messages;
}

}  // namespace

// Code 0 is an ordinary entry and yields "OK", so an error value built from a success code still
// has a readable text.
std::string ErrorText(int code) {
  const auto& texts = errorTexts();
  if (auto it = texts.find(code); it != texts.end()) return it->second;
  // The number is printed in decimal although the tables are written in hex: 0x02800000 comes out
  // as 41943040.
  return fmt::format("CLI : Unknown error ({})", code);
}

// The mapping loses detail, since several PLC codes may share one client code and the original
// number is not kept. A caller that needs the raw code must hold on to it before calling.
int CPUError(uint32_t plcCode) {
  switch (plcCode) {
    case 0x0000:
    // A second success word besides zero. Without this case it would reach the default and be
    // reported as a refusal.
    case 0xD605: return 0;
    // A missing data block or area: reading it as success would publish the
    // untouched buffer as a real value.
    case 0x000A: return errCliItemNotAvailable;
    case 0x0005: return errCliAddressOutOfRange;
    case 0x0006: return errCliInvalidTransportSize;
    case 0x0007: return errCliWriteDataSizeMismatch;
    case 0x8104: return errCliFunNotAvailable;
    case 0x8500: return errCliSizeOverPDU;
    // Gives the same client code as 0x000A, so callers test one code for a missing block whichever
    // way the PLC reports it.
    case 0xD209: return errCliItemNotAvailable;
    case 0xD241: return errCliNeedPassword;
    case 0xD602: return errCliInvalidPassword;
    case 0xD604: return errCliNoPasswordToSetOrClear;
    case 0xDC01: return errCliInvalidValue;
    // An unlisted code counts as a failure, not as success. 0x8404, for example, has a text in
    // s7Messages but no case here, so it becomes errCliFunctionRefused.
    default: return errCliFunctionRefused;
  }
}

// Both special values must be tested before CPUError is asked, because that function reads them
// the other way round: it would refuse 0xFF through its default and accept 0x00 as success.
int ItemError(uint8_t itemCode) {
  if (itemCode == 0xFF) return 0;
  if (itemCode == 0x00) return errCliFunctionRefused;
  // A single byte can match just the cases 0x05, 0x06, 0x07 and 0x0A. So 0x05 becomes
  // errCliAddressOutOfRange, while 0x03 ends as errCliFunctionRefused.
  return CPUError(itemCode);
}

// The text is stored rather than looked up on demand because Message returns a reference, which
// stays valid as long as this object lives.
ClientError::ClientError(int code) : code_(code), text_(ErrorText(code)) {}
// The text is taken as given and not compared with the table; checks by code work the same for
// both constructors.
ClientError::ClientError(int code, std::string text) : code_(code), text_(std::move(text)) {}

// A code of 0 still produces an error object, with the text "OK". Code that may pass on a CPUError
// result unchecked has to test it with IsSuccess, not just for presence.
core::Error NewError(int code) { return core::Error(std::make_shared<ClientError>(code)); }
core::Error NewError(int code, std::string text) {
  return core::Error(std::make_shared<ClientError>(code, std::move(text)));
}

// Reports the code of the one ClientError that core::As returns. When two are nested, HasCode can
// therefore match a code that this function does not report.
std::optional<int> ErrorCode(const core::Error& err) {
  if (const auto* e = core::As<ClientError>(err)) return e->Code();
  return std::nullopt;
}

// An empty error matches no code, not even 0, so this cannot stand in for IsSuccess.
bool HasCode(const core::Error& err, int code) {
  // Walks from the outermost error inwards and stops at the first empty one. The pointer refers to
  // errors held by err, so nothing is copied. A layer of another type, or one with a different
  // code, is passed over and the search goes on.
  for (const core::Error* e = &err; *e; e = &e->Unwrap()) {
    if (auto* c = dynamic_cast<const ClientError*>(e->Impl()); c != nullptr && c->Code() == code) return true;
  }
  return false;
}

bool IsSuccess(const core::Error& err) {
  // Only the error itself: a failure that merely wraps an "OK" is still a failure.
  const auto* e = dynamic_cast<const ClientError*>(err.Impl());
  // The cast gives null for another error type, which then counts as a failure.
  // NewError(CPUError(0xD605)) carries code 0 and so counts as success.
  return !err || (e != nullptr && e->Code() == 0);
}

// Hands out one shared instance for comparison. It carries no client code, so ErrorCode finds
// nothing in it and HasCode is false for every number.
const core::Error& ErrAmountMismatch() {
  static const core::Error e = core::New("reqAmount!=resAmount");
  return e;
}

// Builds the text once from both bytes. For 0x81 and 0x04 the key is 129 * 256 + 4 = 33028, or
// 0x8104, and the text becomes "S7: exception (Not context)'". High and Low are public, but
// changing them later does not update the text.
S7Error::S7Error(uint8_t high, uint8_t low) : High(high), Low(low) {
  // The bytes are promoted to int before the multiplication, so the largest result, 65535, cannot
  // overflow.
  const int n = high * 256 + low;
  const auto& messages = s7Messages();
  std::string msg;
  if (auto it = messages.find(n); it != messages.end()) {
    msg = it->second;
  } else {
    // The combined number is shown in decimal: bytes 0x12 and 0x34 give 4660. Two zero bytes also
    // end here, as the table has no entry for 0.
    msg = fmt::format("UNKNOWN ERROR: {}", n);
  }
  text_ = fmt::format("S7: exception ({})'", msg);
}

// The result is found with core::As<S7Error>; ErrorCode and HasCode look for ClientError and pass
// over it.
core::Error NewS7Error(uint8_t high, uint8_t low) { return core::Error(std::make_shared<S7Error>(high, low)); }

}  // namespace s7
