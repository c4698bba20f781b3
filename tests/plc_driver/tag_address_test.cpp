// Tag addresses as the S7-200 SMART programming tool writes them.
#include "plc_driver/tag_address.h"

#include <gtest/gtest.h>

#include "s7/client.h"

namespace plc_driver {
namespace {

// The area picks the letters and the data type picks the size: byte 10, bit 3 is V10.3 in DB 1 and
// DB2.DBX10.3 in DB 2. A type the parser does not know gets the byte form, as VB8 shows, and an
// area without a letter is shown by its code in hex and its start.
TEST(TagAddress, InTheToolsNotation) {
  struct Case {
    // For timers and counters, start is the element's number, so 37 gives T37 with no size letter.
    // In the other areas it is a byte offset, and bit shows up only in the BOOL rows.
    int64_t area, db, start, bit;
    const char* type;
    const char* want;
  } cases[] = {
      {s7::S7AreaDB, 1, 100, 0, "INT", "VW100"},
      {s7::S7AreaDB, 1, 100, 0, "WORD", "VW100"},
      {s7::S7AreaDB, 1, 4, 0, "REAL", "VD4"},
      {s7::S7AreaDB, 1, 4, 0, "DINT", "VD4"},
      {s7::S7AreaDB, 1, 7, 0, "BYTE", "VB7"},
      {s7::S7AreaDB, 1, 7, 0, "STRING", "VB7"},
      {s7::S7AreaDB, 1, 8, 0, "LREAL_UNKNOWN", "VB8"},
      {s7::S7AreaDB, 1, 10, 3, "BOOL", "V10.3"},
      {s7::S7AreaDB, 2, 10, 3, "BOOL", "DB2.DBX10.3"},
      {s7::S7AreaDB, 2, 6, 0, "INT", "DB2.DBW6"},
      {s7::S7AreaPE, 0, 0, 3, "BOOL", "I0.3"},
      {s7::S7AreaPE, 0, 1, 0, "BYTE", "IB1"},
      {s7::S7AreaPA, 0, 2, 0, "WORD", "QW2"},
      {s7::S7AreaMK, 0, 4, 0, "DWORD", "MD4"},
      {s7::S7AreaMK, 0, 4, 7, "BOOL", "M4.7"},
      {s7::S7AreaS200, 0, 0, 1, "BOOL", "S0.1"},
      {s7::S7AreaSM200, 0, 0, 5, "BOOL", "SM0.5"},
      {s7::S7AreaSM200, 0, 28, 0, "BYTE", "SMB28"},
      {s7::S7AreaAI200, 0, 0, 0, "INT", "AIW0"},
      {s7::S7AreaAQ200, 0, 2, 0, "INT", "AQW2"},
      {s7::S7AreaTM200, 0, 37, 0, "TIME", "T37"},
      {s7::S7AreaTM, 0, 37, 0, "DINT", "T37"},
      {s7::S7AreaCT, 0, 5, 0, "INT", "C5"},
      {0x99, 0, 12, 0, "INT", "area 0x99 12"},
  };
  for (const auto& c : cases) {
    models::Tag t;
    t.Area = c.area;
    t.DBNumber = c.db;
    t.Start = c.start;
    t.BitIndex = c.bit;
    t.DataType = c.type;
    EXPECT_EQ(TagAddress(t, codec::ParseDataType(c.type)), c.want) << c.type << " " << c.want;
  }
}

}  // namespace
}  // namespace plc_driver
