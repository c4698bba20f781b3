/*
 * Checks how WriteItemOf turns one write command into one item of an S7 write request, without a
 * driver or a PLC. The tests build a command with op(), pass it on with its parsed data type, and
 * compare the item's word length, start, amount and bytes. Where only the encoding of a value
 * matters, convert() picks a fitting length and returns just the bytes. Refused commands are
 * compared by their exact message, so a changed wording fails here too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "codec/data_type.h"
#include "plc_driver/device.h"
#include "plc_driver/write_item.h"
#include "sdk/core/format.h"

namespace plc_driver {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds a command as a configuration would describe it: `start` is a byte offset or an element
// number, and `amount` counts bytes. The DB number and word length are derived from the area by
// applyAddressing, so they cannot contradict it. The bit index keeps its default, and tests that
// need another one set it afterwards.
models::Op op(const std::string& type, int64_t area, int64_t start, int64_t amount, const core::Value& v) {
  models::Op o;
  o.Area = area;
  o.Start = start;
  o.DataType = type;
  o.Amount = amount;
  o.Value = v;
  applyAddressing(area, &o.DBNumber, &o.WordLen);
  return o;
}

// A V memory op of the type's own size (texts: as many bytes as they carry).
core::Result<Bytes> convert(const std::string& type, const core::Value& v) {
  const codec::DataType t = codec::ParseDataType(type);
  // A type with a fixed size gets exactly that length, 2 for INT, because any other is refused
  // before the value is looked at. Texts have no size of their own and get 64 bytes, more than the
  // longest text here, which has 22.
  const int64_t size = codec::Info(t).size;
  auto item = WriteItemOf(t, op(type, 132, 0, size > 0 ? size : 64, v));
  if (!item.ok()) return item.error();
  return item->Data;
}

// Values arrive as numbers, booleans or texts, and what counts is whether they fit the type. The
// double 12.0 is whole and becomes the INT 00 0C, and the text "4660" becomes the WORD 12 34. For
// REAL, "0.1" is rounded to the nearest float, and "1e-50", too small for a float, becomes zero
// instead of an error.
TEST(WriteItemTest, EncodesNumbersAndTextsBigEndian) {
  struct Case {
    std::string type;
    core::Value value;
    Bytes want;
  };
  const Case cases[] = {
      {"INT", core::Value(12.0), {0x00, 0x0C}},
      {"INT", core::Value(int64_t(-2)), {0xFF, 0xFE}},
      {"INT", core::Value("+7"), {0x00, 0x07}},
      {"SINT", core::Value(int8_t(-128)), {0x80}},
      {"DINT", core::Value("-2"), {0xFF, 0xFF, 0xFF, 0xFE}},
      {"LINT", core::Value(int64_t(INT64_MIN)), {0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"UINT", core::Value(uint16_t(65535)), {0xFF, 0xFF}},
      {"WORD", core::Value("4660"), {0x12, 0x34}},
      {"UDINT", core::Value(uint32_t(65536)), {0x00, 0x01, 0x00, 0x00}},
      {"TIME", core::Value("1000"), {0x00, 0x00, 0x03, 0xE8}},
      {"DWORD", core::Value(float(7)), {0, 0, 0, 7}},
      {"ULINT", core::Value(uint64_t(UINT64_MAX)), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"LWORD", core::Value("256"), {0, 0, 0, 0, 0, 0, 1, 0}},
      {"BYTE", core::Value(int32_t(255)), {0xFF}},
      {"USINT", core::Value("0"), {0x00}},
      {"REAL", core::Value(1.5), {0x3F, 0xC0, 0x00, 0x00}},
      {"REAL", core::Value("-2.5e0"), {0xC0, 0x20, 0x00, 0x00}},
      {"REAL", core::Value("0.1"), {0x3D, 0xCC, 0xCC, 0xCD}},
      {"REAL", core::Value("Infinity"), {0x7F, 0x80, 0x00, 0x00}},
      {"REAL", core::Value("1e-50"), {0x00, 0x00, 0x00, 0x00}},
      {"REAL", core::Value(int64_t(3)), {0x40, 0x40, 0x00, 0x00}},
      {"STRING", core::Value("ab"), {'a', 'b'}},
      {"WSTRING", core::Value(true), {'t', 'r', 'u', 'e'}},
      {"STRING", core::Value(12.5), {'1', '2', '.', '5'}},
      {"STRING", core::Value(1e21), Bytes(22, '0')},
  };
  // The loop copies each case because the next line changes one: the table can only fill 22 zeros,
  // and the expected text is a 1 followed by 21 zeros.
  for (auto c : cases) {
    if (c.want.size() == 22) c.want[0] = '1';  // 1e21 in plain digits
    auto got = convert(c.type, c.value);
    ASSERT_TRUE(got.ok()) << c.type << " " << c.value.type_name() << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.type;
  }
  auto nan = convert("REAL", core::Value("nan"));
  ASSERT_TRUE(nan.ok());
  ASSERT_EQ(nan->size(), 4u);
  // A NaN has many bit patterns, so only the eight exponent bits are checked: seven in the first
  // byte and the top one of the second. Sign and payload stay open.
  EXPECT_EQ((*nan)[0] & 0x7F, 0x7F);
  EXPECT_NE((*nan)[1] & 0x80, 0);
}

// The limits are tested one step outside, such as 128 for SINT, whose largest value is 127. A
// fraction is refused rather than cut off. Unsigned types are stricter about texts: "+7" is a
// valid INT above, but "+1" is no DWORD. Messages name the type that does the conversion, so a
// WORD reports UINT. Type names are case-sensitive, hence the refusal of "int".
TEST(WriteItemTest, RefusesValuesThatDoNotFitWithTheTypesMessage) {
  struct Case {
    std::string type;
    core::Value value;
    std::string err;
  };
  const Case cases[] = {
      {"INT", core::Value(12.5), "写入类型转换失败:12.5到INT"},
      {"INT", core::Value(70000.0), "写入类型转换失败:70000到INT"},
      {"SINT", core::Value("128"), "写入类型转换失败:128到SINT"},
      {"LINT", core::Value("9223372036854775808"), "写入类型转换失败:9223372036854775808到LINT"},
      {"DINT", core::Value(""), "写入类型转换失败:到DINT"},
      {"UINT", core::Value(int64_t(-1)), "写入类型转换失败:-1到UINT:strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"WORD", core::Value("65536"),
       "写入类型转换失败:65536到UINT:strconv.ParseUint: parsing \"65536\": value out of range"},
      {"DWORD", core::Value("+1"), "写入类型转换失败:+1到UDINT"},
      {"TIME", core::Value("4294967296"), "写入类型转换失败:4294967296到UDINT"},
      {"ULINT", core::Value(-1.0), "写入类型转换失败:-1到(ULINT或者LWORD)"},
      {"BYTE", core::Value("256"), "写入类型转换失败:256到(USINT或者BYTE)"},
      {"REAL", core::Value("abc"), "写入类型转换失败:abc到REAL"},
      {"REAL", core::Value("1e39"), "写入类型转换失败:1e39到REAL"},
      {"REAL", core::Value("1.5x"), "写入类型转换失败:1.5x到REAL"},
      {"REAL", core::Value("0x10"), "写入类型转换失败:0x10到REAL"},
      {"LREAL", core::Value("1"), "writeTypeConvertFromString无相应类型:LREAL"},
      {"int", core::Value("1"), "writeTypeConvertFromString无相应类型:int"},
      {"INT", core::Value(), "写入命令,值转换,无相应的数据类型:<nil>"},
      {"INT", core::Value(core::List{core::Value(1.0)}), "写入命令,值转换,无相应的数据类型:[]interface {}"},
      {"INT", core::Value(core::Map{}), "写入命令,值转换,无相应的数据类型:map[string]interface {}"},
      {"BOOL", core::Value("yes"), "写入类型转换失败:yes到BOOL"},
  };
  for (const auto& c : cases) {
    auto got = convert(c.type, c.value);
    ASSERT_FALSE(got.ok()) << c.type << " " << core::TypeName(c.value);
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

// A bit goes as one bit item: the PLC changes that bit alone, and nothing is
// read first.
TEST(WriteItemTest, ABoolIsOneBitItemAtItsBitAddress) {
  // `start` and `bit` are given apart, but the item carries one address counted in bits: byte 10,
  // bit 3 becomes 10 * 8 + 3 = 83. The last case gives 2097151 * 8 + 7 = 16777215, the largest
  // number that fits in 24 bits.
  struct Case {
    int64_t area;
    int64_t start;
    uint64_t bit;
    core::Value value;
    int db;
    uint8_t want;
  };
  const Case cases[] = {
      {132, 10, 3, core::Value(true), 1, 1},      {132, 10, 0, core::Value(false), 1, 0},
      {0x81, 2, 7, core::Value("F"), 0, 0},       {0x82, 0, 7, core::Value(int64_t(1)), 0, 1},
      {0x83, 2097151, 7, core::Value("1"), 0, 1},  // the highest bit address a request carries
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.area << " " << c.start << "." << c.bit);
    auto o = op("BOOL", c.area, c.start, 1, c.value);
    o.BitIndex = c.bit;
    auto item = WriteItemOf(codec::DataType::Bool, o);
    ASSERT_TRUE(item.ok()) << item.error().Message();
    EXPECT_EQ(item->WordLen, s7::S7WLBit);
    EXPECT_EQ(item->Area, c.area);
    EXPECT_EQ(item->DBNumber, c.db);
    EXPECT_EQ(item->Start, c.start * 8 + static_cast<int64_t>(c.bit));
    EXPECT_EQ(item->Amount, 1);
    // The bit travels as a whole byte holding 0 or 1, not shifted to its place: bit 7 set to true
    // is sent as 1, not 0x80.
    EXPECT_EQ(item->Data, Bytes{c.want});
  }
}

// What cannot be written as asked is refused before any byte is built.
TEST(WriteItemTest, OpsThatCannotBeWrittenAsAskedAreRefusedWithTheReason) {
  // Some rows break two rules and so fix the order of the checks: a BOOL of 2 bytes in area 7 is
  // refused for its area, not its length. A BYTE cannot go to area 7 at all: 1 byte is not a whole
  // word, and 2 bytes are not the size of a BYTE.
  struct Case {
    std::string type;
    int64_t area;
    int64_t amount;
    // The index remembers its sign. -1 and UINT64_MAX share the same 64 bits, yet each message has
    // to show the number as it was given.
    models::BitIndex bit;
    std::string err;
  };
  const Case cases[] = {
      {"BOOL", 132, 1, 8, "BOOL位索引8超出范围0-7"},
      {"BOOL", 132, 1, models::BitIndex::Signed(-1), "BOOL位索引-1超出范围0-7"},
      {"BOOL", 0x83, 1, UINT64_MAX, "BOOL位索引18446744073709551615超出范围0-7"},
      {"BOOL", 132, 2, 0, "BOOL的字节长度应为1,不是2"},
      {"BOOL", 7, 2, 0, "AI/AQ按字写入,不能写入单个位"},
      {"BOOL", 6, 1, 0, "AI/AQ按字写入,不能写入单个位"},
      {"BOOL", 30, 1, 0, "计数器和定时器不能按位写入"},
      {"BOOL", 31, 1, 0, "计数器和定时器不能按位写入"},
      {"INT", 132, 4, 0, "INT的字节长度应为2,不是4"},
      {"INT", 132, 1, 0, "INT的字节长度应为2,不是1"},
      {"REAL", 132, 2, 0, "REAL的字节长度应为4,不是2"},
      {"REAL", 7, 2, 0, "REAL的字节长度应为4,不是2"},
      {"BYTE", 7, 1, 0, "AI/AQ按字写入,字节数必须为偶数"},
      {"BYTE", 7, 2, 0, "BYTE的字节长度应为1,不是2"},
      {"LINT", 132, 4, 0, "LINT的字节长度应为8,不是4"},
      {"DINT", 30, 4, 0, "计数器数据点字长度只能为1或2"},
      {"LINT", 31, 8, 0, "定时器数据点字长度只能为1,2或4"},
      {"TIME", 132, 2, 0, "TIME的字节长度应为4,不是2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " area " << c.area << " amount " << c.amount << " bit "
                                    << core::FormatV(c.bit.Shown()));
    // The value 1 suits the types listed, so a refusal can only come from the area, length or bit
    // index.
    auto o = op(c.type, c.area, 4, c.amount, core::Value(int64_t(1)));
    o.BitIndex = c.bit;
    auto item = WriteItemOf(codec::ParseDataType(c.type), o);
    ASSERT_FALSE(item.ok());
    EXPECT_EQ(item.error().Message(), c.err);
  }
  // A bit index matters to BOOL only.
  for (auto bit : {models::BitIndex(9), models::BitIndex::Signed(-1)}) {
    auto o = op("INT", 132, 4, 2, core::Value(int64_t(1)));
    o.BitIndex = bit;
    EXPECT_TRUE(WriteItemOf(codec::DataType::Int, o).ok());
  }
}

// A text fills its bytes and the zeros after it; one longer than its bytes
// would lose its end.
TEST(WriteItemTest, ATextLongerThanItsBytesIsRefused) {
  auto fits = WriteItemOf(codec::DataType::String, op("STRING", 132, 4, 6, core::Value("abcd")));
  ASSERT_TRUE(fits.ok()) << fits.error().Message();
  // The amount stays at the 6 bytes asked for while Data holds just the 4 bytes of the text, so
  // code using the item must not assume that both lengths agree.
  EXPECT_EQ(fits->Amount, 6);
  EXPECT_EQ(fits->Data, (Bytes{'a', 'b', 'c', 'd'}));
  auto longer = WriteItemOf(codec::DataType::WString, op("WSTRING", 132, 4, 3, core::Value("abcd")));
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(longer.error().Message(), "WSTRING的值有4个字节,超出字节长度3");
}

// A counter or timer is addressed as one element: start 9 stays 9 instead of becoming a bit
// address, and the amount is 1 whatever the byte length was. The value is widened to the element's
// size, two bytes for a counter and four for a timer, so a BYTE 7 is sent as 00 07 and a WORD 258
// as 00 00 01 02.
TEST(WriteItemTest, CountersAndTimersTakeTheWholeValueByNumber) {
  struct Case {
    std::string type;
    int64_t area;
    int64_t amount;
    core::Value value;
    int wordLen;
    Bytes want;
  };
  const Case cases[] = {
      {"INT", 30, 2, core::Value(int64_t(42)), s7::S7WLCounter, {0, 42}},
      {"BYTE", 30, 1, core::Value(int64_t(7)), s7::S7WLCounter, {0, 7}},
      {"DINT", 31, 4, core::Value(int64_t(100000)), s7::S7WLTimer200, {0, 1, 0x86, 0xA0}},
      {"WORD", 31, 2, core::Value(int64_t(258)), s7::S7WLTimer200, {0, 0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto item = WriteItemOf(codec::ParseDataType(c.type), op(c.type, c.area, 9, c.amount, c.value));
    ASSERT_TRUE(item.ok()) << item.error().Message();
    EXPECT_EQ(item->WordLen, c.wordLen);
    EXPECT_EQ(item->Start, 9);
    EXPECT_EQ(item->Amount, 1);
    EXPECT_EQ(item->Data, c.want);
  }
}

// The analog areas go by words: the byte count becomes a word count.
TEST(WriteItemTest, AnalogOpsCountWords) {
  // 305419896 is 0x12345678, so each byte differs and a swapped order would show. The 4 bytes
  // become 2 words, but the start is still counted in bits: byte 8 gives 64.
  auto item = WriteItemOf(codec::DataType::DInt, op("DINT", 7, 8, 4, core::Value(int64_t(305419896))));
  ASSERT_TRUE(item.ok()) << item.error().Message();
  EXPECT_EQ(item->WordLen, s7::S7WLWord);
  EXPECT_EQ(item->Start, 64);
  EXPECT_EQ(item->Amount, 2);
  EXPECT_EQ(item->Data, (Bytes{0x12, 0x34, 0x56, 0x78}));
}

}  // namespace
}  // namespace plc_driver
