#pragma once
// Error vocabulary of the S7 client: client error codes and their texts, the
// mapping of PLC return codes onto them, and the two-byte S7 error value.
// Every failure carries its code, so callers recognise it by code (HasCode,
// IsSuccess); the texts are fixed because operators and the platform read them.
#include <cstdint>
#include <optional>
#include <string>

#include "sdk/core/error.h"

namespace s7 {

// Client error codes (the layer is the text's prefix).
inline constexpr int errTCPSocketCreation = 0x00000001;
inline constexpr int errTCPConnectionTimeout = 0x00000002;
inline constexpr int errTCPConnectionFailed = 0x00000003;
inline constexpr int errTCPReceiveTimeout = 0x00000004;
inline constexpr int errTCPDataSend = 0x00000007;
inline constexpr int errIsoConnect = 0x00010000;
inline constexpr int errIsoInvalidPDU = 0x00030000;
inline constexpr int errIsoInvalidDataSize = 0x00040000;
inline constexpr int errCliNegotiatingPDU = 0x00100000;
inline constexpr int errCliInvalidParams = 0x00200000;
inline constexpr int errCliTooManyItems = 0x00400000;
inline constexpr int errCliInvalidWordLen = 0x00500000;
inline constexpr int errCliSizeOverPDU = 0x00700000;
inline constexpr int errCliInvalidPlcAnswer = 0x00800000;
inline constexpr int errCliAddressOutOfRange = 0x00900000;
inline constexpr int errCliInvalidTransportSize = 0x00A00000;
inline constexpr int errCliWriteDataSizeMismatch = 0x00B00000;
inline constexpr int errCliItemNotAvailable = 0x00C00000;
inline constexpr int errCliInvalidValue = 0x00D00000;
inline constexpr int errCliCannotStartPLC = 0x00E00000;
inline constexpr int errCliAlreadyRun = 0x00F00000;
inline constexpr int errCliCannotStopPLC = 0x01000000;
inline constexpr int errCliAlreadyStop = 0x01300000;
inline constexpr int errCliFunNotAvailable = 0x01400000;
inline constexpr int errCliInvalidDataSizeRecvd = 0x01600000;
inline constexpr int errCliInvalidBlockType = 0x01700000;
inline constexpr int errCliInvalidBlockNumber = 0x01800000;
inline constexpr int errCliNeedPassword = 0x01D00000;
inline constexpr int errCliInvalidPassword = 0x01E00000;
inline constexpr int errCliNoPasswordToSetOrClear = 0x01F00000;
inline constexpr int errCliBufferTooSmall = 0x02200000;
inline constexpr int errCliFunctionRefused = 0x02300000;

// Text of a client error code; unknown codes get "CLI : Unknown error (<code>)".
std::string ErrorText(int code);
// Client error code for a PLC return code (one-byte item code or the two-byte
// header error word). 0 means success.
int CPUError(uint32_t plcCode);
// Client error code for the return code of one item (a read or write item
// of a reply; 0xFF is success). Unlike the header word, 0x00 is no success
// here: it is a reserved code, and taking it for one would publish an
// untouched buffer as a reading.
int ItemError(uint8_t itemCode);
// A client error code with its text; recognisable with core::As<ClientError>.
class ClientError final : public core::ErrorImpl {
 public:
  explicit ClientError(int code);
  // A longer form of the code's text (the length-suffixed buffer error).
  ClientError(int code, std::string text);
  const std::string& Message() const override { return text_; }
  int Code() const { return code_; }

 private:
  int code_;
  std::string text_;
};

// An error value whose text is ErrorText(code).
core::Error NewError(int code);
// An error value of `code` whose text is `text`.
core::Error NewError(int code, std::string text);
// The client error code of err or of an error it wraps, if any.
std::optional<int> ErrorCode(const core::Error& err);
// True when err or an error it wraps carries `code`.
bool HasCode(const core::Error& err, int code);
// True for an S7 result that means success: none, or the code 0 ("OK") that
// CPUError gives for the PLC's success words.
bool IsSuccess(const core::Error& err);

// The multi-item read's refusal of a reply item whose length is not the one
// asked for ("reqAmount!=resAmount"); compare with core::Is.
const core::Error& ErrAmountMismatch();

// S7 error class and code as an error value; recognisable with core::As<S7Error>.
class S7Error final : public core::ErrorImpl {
 public:
  S7Error(uint8_t high, uint8_t low);
  // "S7: exception (<message>)'" - the trailing apostrophe belongs to the text.
  std::string Error() const { return text_; }
  const std::string& Message() const override { return text_; }

  uint8_t High;
  uint8_t Low;

 private:
  std::string text_;
};

core::Error NewS7Error(uint8_t high, uint8_t low);

}  // namespace s7
