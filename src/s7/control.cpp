// Run control (hot start, cold start, stop), the run state and the PLC clock.
#include "s7/client.h"
#include "s7/errors.h"
#include "s7/telegrams.h"
#include "s7/wire.h"

namespace s7 {
namespace {

// Hot and cold start expect the same function code back; only their request telegrams differ.
constexpr uint8_t kFuncStart = 0x28;
constexpr uint8_t kFuncStop = 0x29;

// A PI-service reply: the function echoed at 19; a parameter byte 2 after it
// says the CPU already is in the state asked for; a clean header and no such
// byte is success.
core::Error judgeRunControl(const Exchange& ex, uint8_t function, int already, int cannot) {
  // An error from send wins over anything in the reply, since a reply may be present alongside the
  // error.
  if (ex.Err) return ex.Err;
  ByteReader r(ex.Reply);
  auto echoed = r.U8At(kAckFunctionAt);
  auto errWord = r.U16At(kAckErrorAt);
  if (!echoed || !errWord) return NewError(errIsoInvalidPDU);
  if (*echoed != function) return NewError(cannot);
  // Tested before the error word, so a CPU already in the wanted state is reported as such even if
  // that word is nonzero. A reply that ends at the function byte has no parameter and goes on to
  // the next check.
  if (auto p = r.U8At(kAckFunctionAt + 1); p && *p == 2) return NewError(already);
  if (*errWord != 0) return NewError(cannot);
  return {};
}

}  // namespace

core::Error ClientImpl::PLCHotStart() {
  return judgeRunControl(send(s7HotStartTelegram), kFuncStart, errCliAlreadyRun, errCliCannotStartPLC);
}

core::Error ClientImpl::PLCColdStart() {
  return judgeRunControl(send(s7ColdStartTelegram), kFuncStart, errCliAlreadyRun, errCliCannotStartPLC);
}

core::Error ClientImpl::PLCStop() {
  return judgeRunControl(send(s7StopTelegram), kFuncStop, errCliAlreadyStop, errCliCannotStopPLC);
}

// Gives one of three states or an error. The reply has to pass the header checks before the state
// byte is looked at.
core::Result<int> ClientImpl::PLCGetStatus() {
  auto ex = send(s7GetStatusTelegram);
  if (ex.Err) return ex.Err;
  ByteReader r(ex.Reply);
  auto word = r.U16At(kUserDataErrorAt);
  auto rc = r.U8At(kUserDataReturnCodeAt);
  if (r.Size() <= 30 || !word || !rc) return NewError(errIsoInvalidPDU);
  if (*word != 0) {
    if (int code = CPUError(*word); code != 0) return NewError(code);
  }
  if (*rc != 0xFF) return NewError(errCliInvalidPlcAnswer);
  // The size check above only guarantees 31 bytes, so this byte may still be absent and needs its
  // own check.
  auto status = r.U8At(44);
  if (!status) return NewError(errCliInvalidDataSizeRecvd);
  switch (*status) {
    case S7CpuStatusUnknown:
    case S7CpuStatusStop:
    case S7CpuStatusRun: return static_cast<int>(*status);
    // A state byte outside the known values is reported as stop, so callers never see a raw
    // unknown code.
    default: return S7CpuStatusStop;
  }
}

// Both the error word and the return code must be good before the time is decoded, otherwise the
// bytes of a refusal could be taken for a date.
core::Result<TimePoint> ClientImpl::ReadClock() {
  auto ex = send(s7GetDatetimeTelegram);
  if (ex.Err) return ex.Err;
  ByteReader r(ex.Reply);
  auto word = r.U16At(kUserDataErrorAt);
  auto rc = r.U8At(kUserDataReturnCodeAt);
  if (r.Size() <= 30 || !word || !rc) return NewError(errIsoInvalidPDU);
  if (*word != 0 || *rc != 0xFF) return NewError(errCliInvalidPlcAnswer);
  return Helper::GetDateTimeAt(ex.Reply, kUserDataAt + 2);
}

core::Error ClientImpl::SetClock(TimePoint t) {
  ByteWriter w(s7SetDatetimeTelegram);
  // The writer copied the template, so the time is patched into a buffer owned by this call and
  // the shared telegram stays as it is.
  Bytes request = std::move(w).Take();
  // A time that cannot be encoded ends the call here, before anything is sent to the PLC.
  if (auto err = Helper::SetDateTimeAt(request, 31, t)) return err;
  auto ex = send(request);
  if (ex.Err) return ex.Err;
  ByteReader r(ex.Reply);
  auto word = r.U16At(kUserDataErrorAt);
  if (r.Size() <= 30 || !word) return NewError(errIsoInvalidPDU);
  if (*word != 0) return NewError(errCliInvalidPlcAnswer);
  return {};
}

}  // namespace s7
