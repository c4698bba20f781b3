/*
 * Checks the decoding of tag bytes by type name, with tables of inputs for the successes and for
 * the failures. Each row is passed as a present buffer, even when it has no bytes; the absent
 * buffer has a test of its own because STRING answers it differently. Failures are compared by
 * their exact message.
 */
#include <gtest/gtest.h>

#include <vector>

#include "codec/buf2value.h"

namespace codec {
namespace {

using Bytes = std::vector<uint8_t>;

struct ReadCase {
  std::string type;
  int bit;
  Bytes bytes;
  core::Value want;
};

TEST(Buf2TypeValueTest, DecodesEveryTypeBigEndianWithItsKind) {
  // The third byte of the WORD row must not affect the result. 0xF7 has every bit set except bit
  // 3, so reading a wrong bit would give 1. The STRING row expects its leading 05 03 to be kept as
  // data, and its literal is split because "\x03abc" would be read as one long hex escape.
  const ReadCase cases[] = {
      {"INT", 0, {0xFF, 0xFE}, core::Value(int16_t(-2))},
      {"UINT", 0, {0xFF, 0xFE}, core::Value(uint16_t(65534))},
      {"WORD", 0, {0x12, 0x34, 0x99}, core::Value(uint16_t(0x1234))},
      {"REAL", 0, {0x3F, 0x80, 0x00, 0x00}, core::Value(1.0f)},
      {"BYTE", 0, {0xFE}, core::Value(uint8_t(254))},
      {"USINT", 0, {0x07}, core::Value(uint8_t(7))},
      {"SINT", 0, {0xFE}, core::Value(int8_t(-2))},
      {"DINT", 0, {0xFF, 0xFF, 0xFF, 0xFE}, core::Value(int32_t(-2))},
      {"UDINT", 0, {0x00, 0x01, 0x00, 0x00}, core::Value(uint32_t(65536))},
      {"DWORD", 0, {0xFF, 0xFF, 0xFF, 0xFF}, core::Value(uint32_t(0xFFFFFFFF))},
      {"TIME", 0, {0x00, 0x00, 0x03, 0xE8}, core::Value(uint32_t(1000))},
      {"LINT", 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD}, core::Value(int64_t(-3))},
      {"ULINT", 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, core::Value(uint64_t(UINT64_MAX))},
      {"LWORD", 0, {0, 0, 0, 0, 0, 0, 1, 0}, core::Value(uint64_t(256))},
      {"BOOL", 0, {0x01}, core::Value(int64_t(1))},
      {"BOOL", 7, {0x80}, core::Value(int64_t(1))},
      {"BOOL", 3, {0xF7}, core::Value(int64_t(0))},
      {"STRING",
       0,
       {0x05, 0x03, 'a', 'b', 'c'},
       core::Value(std::string("\x05\x03"
                               "abc"))},
      {"WSTRING", 0, {}, core::Value(std::string())},
  };
  for (const auto& c : cases) {
    auto got = Buf2TypeValue(c.type, c.bit, std::span<const uint8_t>(c.bytes));
    ASSERT_TRUE(got.ok()) << c.type << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.type << " kind " << got->type_name();
  }
}

TEST(Buf2TypeValueTest, ShortOrMissingBuffersAndUnknownTypesFail) {
  struct Case {
    std::string type;
    int bit;
    Bytes bytes;
    std::string err;
  };
  // DINT has two of its four bytes and INT none, which gives two different end-of-data errors. The
  // LREAL and "int" rows carry enough bytes, so only the name can make them fail.
  const Case cases[] = {
      {"BOOL", 0, {}, "BOOL值转换失败,字节长度为0"},
      {"DINT", 0, {0x01, 0x02}, "unexpected EOF"},
      {"INT", 0, {}, "EOF"},
      {"LREAL", 0, {0, 0, 0, 0, 0, 0, 0, 0}, "无相应返回类型"},
      {"int", 0, {0, 0}, "无相应返回类型"},
  };
  for (const auto& c : cases) {
    auto got = Buf2TypeValue(c.type, c.bit, std::span<const uint8_t>(c.bytes));
    ASSERT_FALSE(got.ok()) << c.type;
    EXPECT_EQ(got.error().Message(), c.err) << c.type;
  }
  auto eof = Buf2TypeValue("INT", 0, std::span<const uint8_t>());
  // The error must also be recognisable through core::Is, so that callers need not compare texts.
  EXPECT_TRUE(core::Is(eof.error(), core::Eof()));
}

TEST(Buf2TypeValueTest, BitIndexOutsideTheByteIsRefused) {
  // Two bytes are supplied so that bits 8 and 15 are refused for their index, not for lack of
  // data.
  Bytes one{0xFF, 0xFF};
  for (int bit : {-1, 8, 15}) {
    auto got = Buf2TypeValue("BOOL", bit, std::span<const uint8_t>(one));
    EXPECT_FALSE(got.ok()) << bit;
  }
}

TEST(Buf2TypeValueTest, AbsentBufferReadsAsNilText) {
  // nullopt is not the same as an empty span: STRING turns it into a visible text, whereas UINT
  // fails just as it does on no bytes.
  auto got = Buf2TypeValue("STRING", 0, std::nullopt);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, core::Value("<nil>"));
  EXPECT_EQ(Buf2TypeValue("UINT", 0, std::nullopt).error().Message(), "EOF");
}

}  // namespace
}  // namespace codec
