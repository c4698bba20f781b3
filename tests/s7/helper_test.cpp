/*
 * Pins the value conversions the client relies on: BCD digits, dates, textual addresses, the
 * encoded password and the length fields of the prepared telegrams. Most tests are tables of an
 * input and its exact result, followed by inputs that must be refused. The date tests also decode
 * what they have just encoded, so reader and writer have to agree on the century, the milliseconds
 * and the offset in the buffer.
 */
#include <gtest/gtest.h>

#include <array>

#include "s7/address.h"
#include "s7/helper.h"
#include "s7/records.h"
#include "s7/telegrams.h"

namespace {

using namespace std::chrono;
using s7::Bytes;

// Builds the expected time on the system clock's calendar, with no local time zone involved. The
// parts are simply added up and not checked, so callers have to pass a real date.
s7::TimePoint at(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
  return s7::TimePoint{sys_days{year{y} / month{mo} / day{d}}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

// The tens digit goes in the upper four bits and the units in the lower four: 45 becomes 0x45,
// which is 69 as a plain number.
TEST(Bcd, EncodesAndDecodesTwoDigits) {
  const struct {
    int v;
    uint8_t b;
  } cases[] = {{0, 0x00}, {9, 0x09}, {10, 0x10}, {45, 0x45}, {99, 0x99}};
  for (const auto& c : cases) {
    EXPECT_EQ(s7::encodeBcd(c.v), c.b) << c.v;
    EXPECT_EQ(s7::decodeBcd(c.b), c.v) << c.v;
  }
}

// Day 0 is 1 January 1984 itself. As 1984 is a leap year, day 59 (31 + 28) is 29 February and day
// 366 is the first day of 1985.
TEST(SiemensTimestamp, CountsDaysFrom1984) {
  const struct {
    int64_t days;
    const char* text;
  } cases[] = {{0, "01.01.1984"}, {366, "01.01.1985"}, {59, "29.02.1984"}, {14687, "18.03.2024"}};
  for (const auto& c : cases) EXPECT_EQ(s7::siemensTimestamp(c.days), c.text) << c.days;
}

// Milliseconds take three digits across the last two bytes: 0x12 and the upper half of 0x35 give
// 123. The lower half is the weekday, which the decoder does not compare with the date: the first
// row carries 5, while the encoder writes 6 for the same day. Two-digit years from 90 up belong to
// the 1900s and those up to 89 to the 2000s.
TEST(DateAndTime, DecodesTheEightBcdBytes) {
  const struct {
    Bytes bytes;
    s7::TimePoint want;
  } cases[] = {
      {{0x24, 0x03, 0x15, 0x13, 0x45, 0x30, 0x12, 0x35}, at(2024, 3, 15, 13, 45, 30, 123)},
      {{0x95, 0x12, 0x31, 0x23, 0x59, 0x59, 0x99, 0x97}, at(1995, 12, 31, 23, 59, 59, 999)},
      {{0x89, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01}, at(2089, 1, 1, 0, 0, 0, 0)},
      {{0x90, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02}, at(1990, 1, 1, 0, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    auto got = s7::Helper::GetDateTimeAt(c.bytes, 0);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // The same eight bytes one place further on show that the position is a byte offset into the
  // buffer.
  Bytes shifted = {0xAA, 0x24, 0x03, 0x15, 0x13, 0x45, 0x30, 0x12, 0x35};
  EXPECT_EQ(s7::Helper::GetDateTimeAt(shifted, 1).value(), at(2024, 3, 15, 13, 45, 30, 123));
}

TEST(DateAndTime, RefusesShortBuffersAndNonDates) {
  const struct {
    Bytes bytes;
    size_t pos;
  } cases[] = {
      {{0x24, 0x03, 0x15, 0x13, 0x45, 0x30, 0x12}, 0},        // 7 bytes
      {{0x24, 0x03, 0x15, 0x13, 0x45, 0x30, 0x12, 0x35}, 1},  // 7 left
      {{0x24, 0x03, 0x15, 0x13, 0x45, 0x30, 0x12, 0x35}, 9},  // past the end
      {{0x24, 0x13, 0x15, 0x13, 0x45, 0x30, 0x12, 0x35}, 0},  // month 13
      {{0x23, 0x02, 0x29, 0x13, 0x45, 0x30, 0x12, 0x35}, 0},  // 29 February 2023
      {{0x24, 0x03, 0x15, 0x24, 0x45, 0x30, 0x12, 0x35}, 0},  // hour 24
      {{0x24, 0x03, 0x1A, 0x13, 0x45, 0x30, 0x12, 0x35}, 0},  // no BCD digit
  };
  for (const auto& c : cases) EXPECT_FALSE(s7::Helper::GetDateTimeAt(c.bytes, c.pos)) << c.pos;
}

TEST(DateAndTime, EncodesWithTheWeekday) {
  const struct {
    s7::TimePoint t;
    Bytes want;
  } cases[] = {
      // A Friday: weekday 6 counted from Sunday = 1.
      {at(2024, 3, 15, 13, 45, 30, 123), {0x24, 0x03, 0x15, 0x13, 0x45, 0x30, 0x12, 0x36}},
      {at(1995, 12, 31, 23, 59, 59, 999), {0x95, 0x12, 0x31, 0x23, 0x59, 0x59, 0x99, 0x91}},  // Sunday
      {at(2000, 1, 1, 0, 0, 0, 7), {0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x77}},         // Saturday
  };
  // The ten-byte buffer leaves one 0xEE on each side of the eight written bytes, so a write
  // outside the range shows up.
  for (const auto& c : cases) {
    Bytes b(10, 0xEE);
    // An error that tests false means success here, the reverse of the results returned by
    // GetDateTimeAt.
    ASSERT_FALSE(s7::Helper::SetDateTimeAt(b, 1, c.t));
    EXPECT_EQ(Bytes(b.begin() + 1, b.begin() + 9), c.want);
    EXPECT_EQ(b[0], 0xEE);
    EXPECT_EQ(b[9], 0xEE);
    EXPECT_EQ(s7::Helper::GetDateTimeAt(b, 1).value(), c.t);
  }
}

TEST(DateAndTime, RefusesWhatCannotBeWritten) {
  Bytes b(8);
  // The two-digit year covers 1990 to 2089 only. The dates just outside must be refused, since
  // 1989 would otherwise be stored as 89 and read back as 2089. The last two calls have a valid
  // date but only seven bytes to write to.
  EXPECT_TRUE(s7::Helper::SetDateTimeAt(b, 0, at(1989, 12, 31, 0, 0, 0, 0)));
  EXPECT_TRUE(s7::Helper::SetDateTimeAt(b, 0, at(2090, 1, 1, 0, 0, 0, 0)));
  Bytes small(7);
  EXPECT_TRUE(s7::Helper::SetDateTimeAt(small, 0, at(2024, 1, 1, 0, 0, 0, 0)));
  EXPECT_TRUE(s7::Helper::SetDateTimeAt(b, 1, at(2024, 1, 1, 0, 0, 0, 0)));
}

// Letter case and blanks, outside or before the number, do not matter. V addresses are another
// spelling for data block 1, so V10.3 has area 0x84 and block 1, while areas without blocks report
// block 0. Start is the byte number and Bit is kept apart from it: DBX4.7 gives 4 and 7, not a
// combined bit offset. For timers and counters Start is their number, and the word length equals
// the area code.
TEST(ParseAddress, ReadsEveryForm) {
  using s7::VarType;
  const struct {
    const char* text;
    int area, db, start, bit;
    VarType type;
    int wordLen;
  } cases[] = {
      {" db10.dbx4.7 ", 0x84, 10, 4, 7, VarType::Bit, 0x01}, {"DB1.DBB0", 0x84, 1, 0, 0, VarType::Byte, 0x02},
      {"DB1.DBW10", 0x84, 1, 10, 0, VarType::Word, 0x04},    {"DB1.DBD20", 0x84, 1, 20, 0, VarType::DWord, 0x06},
      {"V10.3", 0x84, 1, 10, 3, VarType::Bit, 0x01},         {"VB7", 0x84, 1, 7, 0, VarType::Byte, 0x02},
      {"vw100", 0x84, 1, 100, 0, VarType::Word, 0x04},       {"VD 200", 0x84, 1, 200, 0, VarType::DWord, 0x06},
      {"I0.1", 0x81, 0, 0, 1, VarType::Bit, 0x01},           {"E1.0", 0x81, 0, 1, 0, VarType::Bit, 0x01},
      {"IB2", 0x81, 0, 2, 0, VarType::Byte, 0x02},           {"EW2", 0x81, 0, 2, 0, VarType::Word, 0x04},
      {"Q0.7", 0x82, 0, 0, 7, VarType::Bit, 0x01},           {"AB1", 0x82, 0, 1, 0, VarType::Byte, 0x02},
      {"QD4", 0x82, 0, 4, 0, VarType::DWord, 0x06},          {"M3.2", 0x83, 0, 3, 2, VarType::Bit, 0x01},
      {"MB4", 0x83, 0, 4, 0, VarType::Byte, 0x02},           {"MW20", 0x83, 0, 20, 0, VarType::Word, 0x04},
      {"SMB28", 0x05, 0, 28, 0, VarType::Byte, 0x02},        {"SM0.5", 0x05, 0, 0, 5, VarType::Bit, 0x01},
      {"AIW16", 0x06, 0, 16, 0, VarType::AnalogWord, 0x04},  {"AQW0", 0x07, 0, 0, 0, VarType::AnalogWord, 0x04},
      {"T37", 0x1F, 0, 37, 0, VarType::Timer, 0x1F},         {"C5", 0x1E, 0, 5, 0, VarType::Counter, 0x1E},
      {"Z5", 0x1E, 0, 5, 0, VarType::Counter, 0x1E},
  };
  for (const auto& c : cases) {
    auto a = s7::ParseAddress(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error().Message();
    EXPECT_EQ(a->Area, c.area) << c.text;
    EXPECT_EQ(a->DBNumber, c.db) << c.text;
    EXPECT_EQ(a->Start, c.start) << c.text;
    EXPECT_EQ(a->Bit, c.bit) << c.text;
    EXPECT_EQ(a->Type, c.type) << c.text;
    EXPECT_EQ(a->WordLen(), c.wordLen) << c.text;
  }
}

// The text tells which part was refused. A bit address needs a bit from 0 to 7, so DB10.DBX4 and
// V10 fail for lacking one. A surplus bit gives the type error in a block address (DB5.DBW2.1) but
// the area error elsewhere (MB4.1). Block number 0 is refused, as are 70000 for a block and for a
// counter, which would not fit in 16 bits.
TEST(ParseAddress, RefusesWithTheFixedTexts) {
  const struct {
    const char* text;
    std::string_view error;
  } cases[] = {
      {"", s7::kErrEmptyVariable},  {"   ", s7::kErrEmptyVariable}, {"X1", s7::kErrArea},
      {"0", s7::kErrArea},          {"DB5", s7::kErrDbEmpty},       {"DB5.DBQ2", s7::kErrDbType},
      {"DB5.DB", s7::kErrDbType},   {"DB5.DBW", s7::kErrDbType},    {"DB5.DBW2.1", s7::kErrDbType},
      {"db10.dbx4.8", s7::kErrBit}, {"DB10.DBX4.-1", s7::kErrBit},  {"DB10.DBX4", s7::kErrBit},
      {"DBX.DBB1", s7::kErrArea},   {"DB0.DBB1", s7::kErrArea},     {"DB70000.DBB1", s7::kErrArea},
      {"M0.9", s7::kErrBit},        {"V10", s7::kErrBit},           {"MW", s7::kErrArea},
      {"MB4.1", s7::kErrArea},      {"VW-2", s7::kErrArea},         {"T", s7::kErrArea},
      {"Tabc", s7::kErrArea},       {"C70000", s7::kErrArea},       {"VB9999999", s7::kErrArea},
  };
  for (const auto& c : cases) {
    auto a = s7::ParseAddress(c.text);
    ASSERT_FALSE(a) << c.text;
    EXPECT_EQ(a.error().Message(), c.error) << c.text;
  }
}

TEST(Password, EncodesEightBlankPaddedBytes) {
  // Restates the encoding independently. From the third byte on, each is also combined with the
  // already encoded byte two places before, so the loop must run upwards. For blanks, 0x20 ^ 0x55
  // gives 0x75, the third byte is 0x75 ^ 0x75 = 0x00, and the fifth is 0x75 again.
  auto encode = [](std::array<uint8_t, 8> p) {
    p[0] ^= 0x55;
    p[1] ^= 0x55;
    for (size_t i = 2; i < 8; ++i) p[i] = static_cast<uint8_t>(p[i] ^ 0x55 ^ p[i - 2]);
    return p;
  };
  const std::array<uint8_t, 8> blanks = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  EXPECT_EQ(s7::EncodePassword(""), encode(blanks));
  // Literal bytes anchor the result, so it does not rest on the lambda alone.
  EXPECT_EQ(s7::EncodePassword(""), (std::array<uint8_t, 8>{0x75, 0x75, 0x00, 0x00, 0x75, 0x75, 0x00, 0x00}));
  EXPECT_EQ(s7::EncodePassword("abc"), encode({'a', 'b', 'c', ' ', ' ', ' ', ' ', ' '}));
  // Characters after the eighth are dropped without an error, so both spellings encode alike.
  EXPECT_EQ(s7::EncodePassword("0123456789"), encode({'0', '1', '2', '3', '4', '5', '6', '7'}));
  EXPECT_EQ(s7::EncodePassword("01234567"), s7::EncodePassword("0123456789"));
}

// Every frame's TPKT length matches its size, except the block list whose
// type letter is appended before sending.
TEST(Telegrams, CarryTheirOwnLength) {
  // The length is in bytes 2 and 3, high byte first, and counts the whole frame including its
  // header; 0x00 and 0x19 would mean 25 bytes.
  auto length = [](auto& t) { return size_t(t[2]) << 8 | t[3]; };
  EXPECT_EQ(length(s7::s7HotStartTelegram), s7::s7HotStartTelegram.size());
  EXPECT_EQ(length(s7::s7ColdStartTelegram), s7::s7ColdStartTelegram.size());
  EXPECT_EQ(length(s7::s7StopTelegram), s7::s7StopTelegram.size());
  EXPECT_EQ(length(s7::s7GetStatusTelegram), s7::s7GetStatusTelegram.size());
  EXPECT_EQ(length(s7::s7GetDatetimeTelegram), s7::s7GetDatetimeTelegram.size());
  EXPECT_EQ(length(s7::s7SetDatetimeTelegram), s7::s7SetDatetimeTelegram.size());
  EXPECT_EQ(length(s7::s7SZLFirstTelegram), s7::s7SZLFirstTelegram.size());
  EXPECT_EQ(length(s7::s7SZLNextTelegram), s7::s7SZLNextTelegram.size());
  // The stored array is one byte shorter than its length field says. Sent without the appended
  // letter, it would leave the receiver waiting for a byte.
  EXPECT_EQ(length(s7::s7PGBlockListTelegram), s7::s7PGBlockListTelegram.size() + 1);
  EXPECT_EQ(length(s7::s7PGBlockListNextTelegram), s7::s7PGBlockListNextTelegram.size());
  EXPECT_EQ(length(s7::s7BlockInfoTelegram), s7::s7BlockInfoTelegram.size());
  EXPECT_EQ(length(s7::s7SetPWDTelegram), s7::s7SetPWDTelegram.size());
  EXPECT_EQ(length(s7::s7ClearPWDTelegram), s7::s7ClearPWDTelegram.size());
}

}  // namespace
