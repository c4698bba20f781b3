// The session password that lifts the PLC's protection for this connection.
#include "s7/client.h"
#include "s7/errors.h"
#include "s7/telegrams.h"
#include "s7/wire.h"

namespace s7 {

// For "AB" the result is 14 17 61 62 14 17 61 62 in hex: the third byte is 0x20 ^ 0x55 ^ 0x14 =
// 0x61.
std::array<uint8_t, 8> EncodePassword(std::string_view password) {
  std::array<uint8_t, 8> p;
  p.fill(' ');
  for (size_t i = 0; i < p.size() && i < password.size(); ++i) p[i] = static_cast<uint8_t>(password[i]);
  p[0] ^= 0x55;
  p[1] ^= 0x55;
  // Must run upwards, because p[i - 2] has to be encoded already.
  for (size_t i = 2; i < p.size(); ++i) p[i] = static_cast<uint8_t>(p[i] ^ 0x55 ^ p[i - 2]);
  return p;
}

core::Error ClientImpl::verifySecurityResponse(std::span<const uint8_t> reply) {
  ByteReader r(reply);
  auto word = r.U16At(kUserDataErrorAt);
  // A reply under 31 bytes is malformed, whatever its error word says.
  if (r.Size() < 31 || !word) return NewError(errIsoInvalidPDU);
  if (*word == 0) return {};
  if (int code = CPUError(*word); code != 0) return NewError(code);
  return {};
}

core::Error ClientImpl::SetSessionPassword(std::string_view password) {
  ByteWriter w(s7SetPWDTelegram);
  auto encoded = EncodePassword(password);
  // The encoded password fills bytes 29 to 36 of the telegram.
  for (size_t i = 0; i < encoded.size(); ++i) w.PutU8At(29 + i, encoded[i]);
  auto ex = send(w.View());
  if (ex.Err) return ex.Err;
  return verifySecurityResponse(ex.Reply);
}

// Nothing needs filling in here, so the telegram goes out as it stands and its reply gets the same
// check as when setting a password.
core::Error ClientImpl::ClearSessionPassword() {
  auto ex = send(s7ClearPWDTelegram);
  if (ex.Err) return ex.Err;
  return verifySecurityResponse(ex.Reply);
}

}  // namespace s7
