/*
 * Turns values of many kinds into the bytes a PLC write carries, and checks both the bytes and the
 * exact refusal messages. Numbers and texts are converted from the value alone, so those tests go
 * through convert with an empty op. BOOL is different: the byte holding the bit is read through
 * the client first, the bit is changed in it, and the whole byte is the result. ByteClient plays
 * the PLC for that read, keeps the request for inspection and can fail it in two ways.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "s7/errors.h"
#include "sdk/core/format.h"
#include "plc_driver/write_convert.h"

namespace plc_driver {
namespace {

using Bytes = std::vector<uint8_t>;

// A client whose multi-read answers from one byte, or fails as told; every
// other operation is unexpected here.
class ByteClient : public s7::Client {
 public:
  uint8_t byte = 0;
  // Fails the call as a whole, whereas itemErr lets the call succeed and fails the item in it. The
  // code under test has to notice both.
  core::Error readErr;
  std::string itemErr;
  // Holds the items as they were requested, before an answer is filled in, so a test can check the
  // address.
  std::vector<s7::S7DataItem> seen;

  s7::ReadMultiResult AGReadMulti(std::span<s7::S7DataItem> items, int count) override {
    seen.assign(items.begin(), items.begin() + count);
    s7::ReadMultiResult r;
    r.Err = readErr;
    // On a failed call the items stay untouched, so the caller gets neither data nor an item error
    // to go by.
    if (!s7::IsSuccess(readErr)) return r;
    items[0].Error = itemErr;
    // An amount of 0 leads to an empty buffer, which has no first byte to fill.
    if (itemErr.empty() && !items[0].Data.empty()) items[0].Data[0] = byte;
    return r;
  }
  core::Error AGReadAB(int, int, std::span<uint8_t>) override { return unexpected(); }
  core::Error AGReadCT(int, int, std::span<uint8_t>) override { return unexpected(); }
  core::Error AGReadDB(int, int, int, std::span<uint8_t>) override { return unexpected(); }
  core::Error AGReadEB(int, int, std::span<uint8_t>) override { return unexpected(); }
  core::Error AGReadMB(int, int, std::span<uint8_t>) override { return unexpected(); }
  core::Error AGReadTM(int, int, std::span<uint8_t>) override { return unexpected(); }
  core::Error AGReadArea(int, int, int, int, int, std::span<uint8_t>) override { return unexpected(); }
  core::Error AGWriteAB(int, int, std::span<const uint8_t>) override { return unexpected(); }
  core::Error AGWriteCT(int, int, std::span<const uint8_t>) override { return unexpected(); }
  core::Error AGWriteDB(int, int, int, std::span<const uint8_t>) override { return unexpected(); }
  core::Error AGWriteEB(int, int, std::span<const uint8_t>) override { return unexpected(); }
  core::Error AGWriteMB(int, int, std::span<const uint8_t>) override { return unexpected(); }
  core::Error AGWriteMulti(std::span<s7::S7DataItem>, int) override { return unexpected(); }
  core::Error AGWriteTM(int, int, std::span<const uint8_t>) override { return unexpected(); }

 private:
  // ADD_FAILURE marks the test as failed but lets it run on, so an error is returned too and the
  // caller takes its failure path.
  core::Error unexpected() {
    ADD_FAILURE() << "unexpected client call";
    return core::New("unexpected");
  }
};

// Describes one bit of one byte. Only area 132 gets a DB number of 1; the others use 0.
models::Op bitOp(int64_t area, int64_t start, uint64_t bit) {
  models::Op op;
  op.Area = area;
  op.WordLen = 2;
  op.DBNumber = area == 132 ? 1 : 0;
  op.Start = start;
  op.Amount = 1;
  op.BitIndex = bit;
  op.DataType = "BOOL";
  return op;
}

// Suits types whose bytes do not depend on an address. The client is new for each call, so nothing
// carries over between cases.
core::Result<Bytes> convert(const std::string& type, const core::Value& v) {
  ByteClient client;
  return WriteTypeConvert(core::Context(), type, v, client, models::Op{});
}

// The same type is fed from doubles, integers of several widths and texts, since a command's value
// may arrive as any of them. The highest byte comes first.
TEST(WriteTypeConvertTest, EncodesNumbersAndTextsBigEndian) {
  struct Case {
    std::string type;
    core::Value value;
    Bytes want;
  };
  // A double is accepted for an integer type when it is whole: 12.0 gives 00 0C. Texts are read as
  // decimal, so "4660" is 0x1234. REAL is a 32-bit float, where 1.5 is 3F C0 00 00; 1e-50 is too
  // small for it and becomes zero instead of being refused.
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
  // Copied because the table is const and one row needs a patch: its 22 zeros become a 1 followed
  // by 21 zeros. No other row is 22 bytes long, so the length picks it out.
  for (auto c : cases) {
    if (c.want.size() == 22) c.want[0] = '1';  // 1e21 in plain digits
    auto got = convert(c.type, c.value);
    ASSERT_TRUE(got.ok()) << c.type << " " << c.value.type_name() << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.type;
  }
  // NaN has many bit patterns, so just the exponent is checked: its upper seven bits are in the
  // first byte and its lowest is the top bit of the second. The sign is masked out.
  auto nan = convert("REAL", core::Value("nan"));
  ASSERT_TRUE(nan.ok());
  ASSERT_EQ(nan->size(), 4u);
  EXPECT_EQ((*nan)[0] & 0x7F, 0x7F);
  EXPECT_NE((*nan)[1] & 0x80, 0);
}

// A value that does not fit is never rounded, cut or wrapped; it is refused with a message naming
// the value and the type.
TEST(WriteTypeConvertTest, RefusesValuesThatDoNotFitWithTheTypesMessage) {
  struct Case {
    std::string type;
    core::Value value;
    std::string err;
  };
  // Types that share a conversion share its name in the message: WORD reports UINT, while DWORD
  // and TIME report UDINT. Signs differ as well: "+7" is a valid INT, but "+1" is refused for an
  // unsigned type. Type names are case-sensitive, so "int" is unknown. 1e39 is above the largest
  // 32-bit float, about 3.4e38, and fails, unlike a number that is too small.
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

// Only the addressed bit may change. The byte before the write is chosen so that a lost neighbour
// would show in the result.
TEST(WriteTypeConvertTest, BitWriteMergesTheBitIntoTheByteReadFirst) {
  struct Case {
    uint8_t before;
    uint64_t bit;
    core::Value value;
    uint8_t want;
  };
  // Bit 3 is 0x08, so setting it in 0x01 gives 0x09; clearing bit 7 of 0xFF leaves 0x7F. Texts
  // such as "F" and "0" and the integer 1 count as truth values too.
  const Case cases[] = {
      {0x01, 3, core::Value(true), 0x09}, {0x01, 0, core::Value(false), 0x00},
      {0xFF, 7, core::Value("F"), 0x7F},  {0x00, 7, core::Value(int64_t(1)), 0x80},
      {0x10, 4, core::Value("0"), 0x00},  {0x55, 8, core::Value(true), 0x55},  // no such bit: the byte stays
  };
  for (const auto& c : cases) {
    ByteClient client;
    client.byte = c.before;
    auto got = WriteTypeConvert(core::Context(), "BOOL", c.value, client, bitOp(132, 10, c.bit));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, Bytes{c.want}) << int(c.before) << " bit " << c.bit;
    // One item and one byte are read for a bit, whatever its index; the index plays no part in the
    // address.
    ASSERT_EQ(client.seen.size(), 1u);
    EXPECT_EQ(client.seen[0].Start, 80);  // byte 10 as a bit address
    EXPECT_EQ(client.seen[0].Area, 132);
    EXPECT_EQ(client.seen[0].DBNumber, 1);
    EXPECT_EQ(client.seen[0].Amount, 1);
  }
}

TEST(WriteTypeConvertTest, BitWriteAddressesEveryAreaByBits) {
  // Counters too: the read half of a bit write always multiplies by eight.
  ByteClient client;
  ASSERT_TRUE(WriteTypeConvert(core::Context(), "BOOL", core::Value(true), client, bitOp(30, 5, 0)).ok());
  ASSERT_EQ(client.seen.size(), 1u);
  // Number 5 times 8. No DB number is involved here, since bitOp gives 0 outside area 132.
  EXPECT_EQ(client.seen[0].Start, 40);
}

// Without the old byte the other seven bits are unknown, so no byte may be produced. The cause is
// appended to a common prefix.
TEST(WriteTypeConvertTest, BitWriteFailsWhenTheByteCannotBeRead) {
  struct Case {
    core::Error readErr;
    std::string itemErr;
    int64_t amount;
    std::string want;
  };
  // In order: the call fails, the item fails, an error of code 0 comes with the item text "OK",
  // and the read returns no bytes. The third shows that a harmless-looking text still stops the
  // write.
  const Case cases[] = {
      {core::New("TCP : Connection reset"), "", 1, "写入类型转换失败:BOOL类型读取失败:TCP : Connection reset"},
      {core::Error(), "CPU : Address out of range", 1, "写入类型转换失败:BOOL类型读取失败:CPU : Address out of range"},
      {s7::NewError(0), "OK", 1, "写入类型转换失败:BOOL类型读取失败:OK"},
      {core::Error(), "", 0, "写入类型转换失败:BOOL类型读取失败:字节长度为0"},
  };
  for (const auto& c : cases) {
    ByteClient client;
    client.readErr = c.readErr;
    client.itemErr = c.itemErr;
    auto op = bitOp(132, 0, 0);
    // Overrides the 1 set by bitOp; an amount of 0 is what makes the read come back empty in the
    // last case.
    op.Amount = c.amount;
    auto got = WriteTypeConvert(core::Context(), "BOOL", core::Value(true), client, op);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace plc_driver
