// Run control and the clock.
#include "control.h"

#include <chrono>
#include <string_view>

#include "reader.h"

namespace plcsim {
namespace {

using namespace std::chrono;

// Holds for 0..99 only: 37 becomes 3 << 4 | 7 = 0x37.
uint8_t bcd(int v) { return static_cast<uint8_t>((v / 10) << 4 | v % 10); }
// A half byte above 9 is no decimal digit, so 0x5A gives nullopt while 0x59 gives 59.
std::optional<int> unbcd(uint8_t b) {
  if ((b >> 4) > 9 || (b & 0x0F) > 9) return std::nullopt;
  return (b >> 4) * 10 + (b & 0x0F);
}

// Builds a reply without data: a 12-byte header and then param. The length of param is written
// into one byte with a zero before it, so param must stay below 256 bytes.
Bytes ack(uint16_t ref, uint16_t error, std::initializer_list<uint8_t> param) {
  Bytes b = {0x32,
             0x03,
             0x00,
             0x00,
             static_cast<uint8_t>(ref >> 8),
             static_cast<uint8_t>(ref),
             0x00,
             static_cast<uint8_t>(param.size()),
             0x00,
             0x00,
             static_cast<uint8_t>(error >> 8),
             static_cast<uint8_t>(error)};
  b.reserve(b.size() + param.size());
  b.insert(b.end(), param.begin(), param.end());
  return b;
}

// The PI service name at the end of the parameter: "P_PROGRAM" is the only
// one that starts or stops the program.
bool namesProgram(std::span<const uint8_t> param, size_t nameLenAt) {
  // nameLenAt is the offset of the length byte, counted from the start of param. The name must
  // fill the rest exactly; bytes left over make the answer false.
  Reader r(param);
  if (!r.Skip(nameLenAt)) return false;
  auto len = r.U8();
  if (!len) return false;
  auto name = r.Take(*len);
  if (!name || r.Left() != 0) return false;
  return std::string_view(reinterpret_cast<const char*>(name->data()), name->size()) == "P_PROGRAM";
}

}  // namespace

PlcBytes EncodeDateTime(system_clock::time_point t) {
  // Floor rounds towards the past, so the time of day stays non-negative for moments before 1970
  // as well.
  const auto ms = floor<milliseconds>(t);
  const sys_days day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ms - day};
  const int y = static_cast<int>(ymd.year());
  const int msec = static_cast<int>(hms.subseconds().count());
  // Tuesday 2024-03-05 14:07:09.987 becomes 24 03 05 14 07 09 98 73. The last byte holds the final
  // millisecond digit, 7, and the weekday, where Tuesday is 2 + 1 = 3.
  return {bcd(y % 100),
          bcd(static_cast<int>(unsigned(ymd.month()))),
          bcd(static_cast<int>(unsigned(ymd.day()))),
          bcd(static_cast<int>(hms.hours().count())),
          bcd(static_cast<int>(hms.minutes().count())),
          bcd(static_cast<int>(hms.seconds().count())),
          bcd(msec / 10),
          static_cast<uint8_t>((msec % 10) << 4 | (weekday{day}.c_encoding() + 1))};
}

std::optional<system_clock::time_point> DecodeDateTime(std::span<const uint8_t> b) {
  if (b.size() < 8) return std::nullopt;
  int v[7];
  for (int i = 0; i < 7; ++i) {
    auto d = unbcd(b[i]);
    if (!d) return std::nullopt;
    v[i] = *d;
  }
  // Only the upper half is checked and used. The weekday in the lower half is ignored, even if it
  // does not fit the date.
  if ((b[7] >> 4) > 9) return std::nullopt;
  // Two-digit years turn at 90: 89 is 2089 and 90 is 1990. The ok() test below then refuses days
  // such as 30 February.
  const year_month_day ymd{year{v[0] < 90 ? 2000 + v[0] : 1900 + v[0]}, month{unsigned(v[1])}, day{unsigned(v[2])}};
  if (!ymd.ok() || v[3] > 23 || v[4] > 59 || v[5] > 59) return std::nullopt;
  return sys_days{ymd} + hours{v[3]} + minutes{v[4]} + seconds{v[5]} + milliseconds{v[6] * 10 + (b[7] >> 4)};
}

Bytes AnswerRunControl(uint16_t ref, uint8_t func, std::span<const uint8_t> param, Session& session, Memory& memory) {
  PlcState& plc = memory.Plc();
  // Start: 28, 7 bytes, FD, argument length and argument ("" hot, "C " cold),
  // then the service name. Stop: 29, 5 bytes, then the name.
  size_t nameAt = 6;
  if (func == kFuncStart) {
    Reader r(param);
    r.Skip(8);
    auto argLen = r.U16();
    if (!argLen) return ack(ref, 0x8404, {func});
    // The name length follows 8 bytes, the 2-byte argument length and the argument: offset 10 for
    // a hot start, 12 for "C ".
    nameAt = 10 + *argLen;
  }
  if (!namesProgram(param, nameAt)) return ack(ref, 0x8404, {func});
  // Tested before the state, so a session without the password gets the protection error even if
  // the PLC is already in the wanted state.
  if (!plc.password.empty() && !session.control.authorised) return ack(ref, kErrProtection, {func});
  const bool start = func == kFuncStart;
  if (plc.running == start) return ack(ref, kErrAlreadyInState, {func, 0x02});
  plc.running = start;
  return ack(ref, 0, {func});
}

}  // namespace plcsim
