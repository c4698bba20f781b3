// DATE_AND_TIME (8 BCD bytes) and the day count of block dates.
#include <fmt/format.h>

#include "s7/errors.h"
#include "s7/helper.h"

namespace s7 {

using namespace std::chrono;

// Expects 0 to 99, one decimal digit per nibble: 59 becomes 5 * 16 + 9 = 0x59.
uint8_t encodeBcd(int v) { return static_cast<uint8_t>((v / 10) * 16 + v % 10); }
// Does not check the nibbles, so 0x1A would give 20; GetDateTimeAt rejects such bytes before
// decoding.
int decodeBcd(uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }

std::string siemensTimestamp(int64_t daysSince1984) {
  // Calendar arithmetic takes care of leap years: day 0 is 01.01.1984 and day 366 is 01.01.1985.
  const year_month_day d{sys_days{year{1984} / January / 1} + days{daysSince1984}};
  return fmt::format("{:02}.{:02}.{:04}", static_cast<unsigned>(d.day()), static_cast<unsigned>(d.month()),
                     static_cast<int>(d.year()));
}

core::Result<TimePoint> Helper::GetDateTimeAt(std::span<const uint8_t> buffer, size_t pos) {
  // Testing pos first keeps the unsigned subtraction from wrapping, and pos + 8 is never formed,
  // so a huge pos cannot overflow.
  if (pos > buffer.size() || buffer.size() - pos < 8) return NewError(errCliInvalidDataSizeRecvd);
  auto b = buffer.subspan(pos, 8);
  // A nibble above 9 is no BCD digit: the bytes are not a date.
  for (size_t i = 0; i < 8; ++i) {
    // The low nibble of the last byte is the weekday, hence its exemption.
    if ((b[i] >> 4) > 9 || ((b[i] & 0x0F) > 9 && i != 7)) return core::New("s7 helper: invalid DATE_AND_TIME");
  }
  const int yy = decodeBcd(b[0]);
  // Two-digit years pivot at 90: 89 means 2089 and 90 means 1990.
  const year_month_day ymd{year{yy < 90 ? 2000 + yy : 1900 + yy}, month{unsigned(decodeBcd(b[1]))},
                           day{unsigned(decodeBcd(b[2]))}};
  const int hour = decodeBcd(b[3]), minute = decodeBcd(b[4]), second = decodeBcd(b[5]);
  // Valid BCD can still be no date, such as 30 February or hour 25.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return core::New("s7 helper: invalid DATE_AND_TIME");
  // Bytes 0x12 and 0x34 give 100 + 20 + 3 = 123 ms; the 4 is the weekday.
  const int ms = (b[6] >> 4) * 100 + (b[6] & 0x0F) * 10 + (b[7] >> 4);
  return TimePoint{sys_days{ymd}} + hours{hour} + minutes{minute} + seconds{second} + milliseconds{ms};
}

core::Error Helper::SetDateTimeAt(std::span<uint8_t> buffer, size_t pos, TimePoint t) {
  if (pos > buffer.size() || buffer.size() - pos < 8) return NewError(errCliBufferTooSmall);
  // Rounding down keeps the time of day non-negative, even before 1970.
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const int y = static_cast<int>(ymd.year());
  // Outside this range the two-digit year would read back as another century. Nothing has been
  // written yet, so a refusal leaves the buffer unchanged.
  if (y < 1990 || y > 2089) return core::Errorf("s7 helper: year {} cannot be written as DATE_AND_TIME", y);
  const hh_mm_ss hms{t - day};
  const int ms = static_cast<int>(hms.subseconds().count());
  auto b = buffer.subspan(pos, 8);
  b[0] = encodeBcd(y >= 2000 ? y - 2000 : y - 1900);
  b[1] = encodeBcd(static_cast<int>(unsigned(ymd.month())));
  b[2] = encodeBcd(static_cast<int>(unsigned(ymd.day())));
  b[3] = encodeBcd(static_cast<int>(hms.hours().count()));
  b[4] = encodeBcd(static_cast<int>(hms.minutes().count()));
  b[5] = encodeBcd(static_cast<int>(hms.seconds().count()));
  // Hundreds and tens only: 123 ms stores 0x12 here and leaves 3 for the next byte.
  b[6] = encodeBcd(ms / 10);
  // Units of the milliseconds, then the weekday counted from Sunday = 1.
  b[7] = static_cast<uint8_t>((ms % 10) << 4 | (weekday{day}.c_encoding() + 1));
  return {};
}

}  // namespace s7
