/*
 * Pins the type table that maps PLC type names to sizes and default byte counts, and the error
 * texts and bool bytes of the encoder built on those types. Names are parsed to a type and looked
 * up again, so parser and table are checked against each other.
 */
#include "codec/data_type.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/value2byte.h"

namespace codec {
namespace {

TEST(DataTypeTest, EveryNameParsesToTheEntryCarryingIt) {
  const std::vector<std::string> names = {"BOOL", "BYTE",  "USINT", "SINT",   "INT",    "UINT",
                                          "WORD", "DINT",  "UDINT", "DWORD",  "TIME",   "REAL",
                                          "LINT", "ULINT", "LWORD", "STRING", "WSTRING"};
  for (const auto& name : names) {
    const DataType type = ParseDataType(name);
    EXPECT_NE(type, DataType::Unknown) << name;
    // Comparing the name read back catches an entry that sits at another type's place in the
    // table.
    EXPECT_EQ(Info(type).name, name);
  }
  // Names are exact: no other case, no blanks, no near names.
  for (const char* other : {"", "int", "Bool", " INT", "LREAL", "CHAR"}) {
    EXPECT_EQ(ParseDataType(other), DataType::Unknown) << other;
  }
}

TEST(DataTypeTest, SizesAndDefaultByteCounts) {
  struct Case {
    const char* name;
    int64_t size;
    int64_t defaultAmount;
  };
  // The columns differ on purpose: TIME has size 4 but default count 0. LREAL parses to Unknown,
  // so its row checks that Info answers for that type too, with size 0 and count 1.
  const Case cases[] = {
      {"BOOL", 1, 1},  {"BYTE", 1, 1},  {"SINT", 1, 1},   {"USINT", 1, 1},   {"INT", 2, 2},  {"UINT", 2, 2},
      {"WORD", 2, 2},  {"DINT", 4, 4},  {"UDINT", 4, 4},  {"DWORD", 4, 4},   {"REAL", 4, 4}, {"LINT", 8, 8},
      {"ULINT", 8, 8}, {"LWORD", 8, 8}, {"STRING", 0, 0}, {"WSTRING", 0, 0}, {"TIME", 4, 0}, {"LREAL", 0, 1},
  };
  for (const auto& c : cases) {
    const DataTypeInfo& info = Info(ParseDataType(c.name));
    EXPECT_EQ(info.size, c.size) << c.name;
    EXPECT_EQ(info.defaultAmount, c.defaultAmount) << c.name;
  }
}

TEST(DataTypeTest, EncodeNamesAnUnknownTypeAsGivenAndGivesTheBitOfABool) {
  // The name travels beside the type because Unknown no longer tells which name was given.
  auto unknown = EncodeValue(DataType::Unknown, "LREAL", core::Value(int64_t(1)));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "writeTypeConvertFromString无相应类型:LREAL");
  // The value's kind is checked before the type.
  auto list = EncodeValue(DataType::Unknown, "LREAL", core::Value(core::List{}));
  ASSERT_FALSE(list.ok());
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the message free.
  EXPECT_EQ(list.error().Message().rfind("写入命令,值转换,无相应的数据类型:", 0), 0u) << list.error().Message();
  EXPECT_EQ(EncodeValue(DataType::Bool, "BOOL", core::Value("true")).value(), core::Bytes{1});
  EXPECT_EQ(EncodeValue(DataType::Bool, "BOOL", core::Value(int64_t(0))).value(), core::Bytes{0});
}

}  // namespace
}  // namespace codec
