// Identity metadata, reply documents and fault containment.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "sdk/runtime/config/config.h"
#include "sdk/runtime/link/grpc_metadata.h"
#include "sdk/runtime/link/link_result.h"

namespace runtime {
namespace {

// Each byte becomes two lowercase hex digits with leading zeros kept, so the two Chinese
// characters, three UTF-8 bytes each, give twelve digits.
TEST(LinkMetadata, HexTextOfUtf8Bytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The explicit length of 3 is needed because the data starts with a zero byte, at which a plain
  // C string would end.
  for (const Case& c : {Case{"ab", "6162"}, Case{"设备", "e8aebee5a487"}, Case{"", ""},
                        Case{std::string("\x00\xff\x0a", 3), "00ff0a"}}) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(HexText(c.in), c.out);
  }
}

// Identity values are sent as hex text, which keeps a non-ASCII project printable, while the
// x-request-project entry carries the raw project. An empty driver name stays in the metadata as
// an empty value instead of being dropped.
TEST(LinkMetadata, IdentityAndProjectEntries) {
  Config cfg;
  cfg.ServiceID = "s";
  cfg.Project = "项目";
  cfg.Driver = {"d", ""};
  Metadata want = {{"serviceid", "73"}, {"projectid", "e9a1b9e79bae"}, {"driverid", "64"}, {"drivername", ""}};
  EXPECT_EQ(IdentityMetadata(cfg), want);
  EXPECT_EQ(ProjectMetadata(cfg), (Metadata{{"x-request-project", "项目"}}));
}

// The accepted range runs from space (0x20) to tilde (0x7e). Tab, newline, NUL, 0x7f and bytes
// above it are refused; an empty value passes.
TEST(LinkMetadata, OnlyPrintableAsciiValuesPass) {
  struct Case {
    std::string value;
    bool ok;
  };
  for (const Case& c :
       {Case{"p1", true}, Case{" ~!\"#", true}, Case{"", true}, Case{"项目", false}, Case{"p\n", false},
        Case{"p\t", false}, Case{std::string("p\0", 2), false}, Case{"\x7f", false}, Case{"\xff", false}}) {
    SCOPED_TRACE(::testing::PrintToString(c.value));
    // The first entry is valid in every case, so the error has to come from the second, whose key
    // the message names.
    core::Error err = CheckMetadata({{"serviceid", "73"}, {"x-request-project", c.value}});
    EXPECT_EQ(err.IsNil(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(err.Message(), "元数据x-request-project的值含有非ASCII或控制字符");
    }
  }
}

TEST(LinkReply, DocumentsByOutcome) {
  struct Case {
    const char* name;
    core::Result<core::Value> r;
    const char* json;
  };
  // JSON has no notation for NaN, so the last case gives an empty text instead of a document.
  std::vector<Case> cases = {
      {"null result", core::Value(), R"({"code":200,"error":"","result":null})"},
      {"text result", core::Value(R"({"a":1})"), R"({"code":200,"error":"","result":"{\"a\":1}"})"},
      {"int16 result", core::Value(int16_t(-3)), R"({"code":200,"error":"","result":-3})"},
      {"failure", core::New("坏了 <x>"), R"({"code":400,"error":"坏了 \u003cx\u003e","result":null})"},
      {"unwritable result", core::Value(std::nan("")), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReplyJson(c.r), c.json);
  }
  // A bare error can be passed as well: a nil one means success without a result and gives the
  // same document as a null value.
  EXPECT_EQ(ReplyJson(core::Error()), R"({"code":200,"error":"","result":null})");
  EXPECT_EQ(ReplyJson(core::New("x")), R"({"code":400,"error":"x","result":null})");
}

// Guarded runs an operation and turns what it throws into an ordinary error result, so callers
// handle one form of failure. Returned values and errors pass through unchanged.
TEST(LinkReply, GuardedTurnsThrowsIntoErrors) {
  core::Context ctx;
  struct Case {
    const char* name;
    std::function<core::Result<core::Value>()> op;
    bool ok;
    const char* text;
  };
  // The text is taken from a standard exception's what() or from a thrown string. Other thrown
  // types, such as the integer 42, carry no readable text and get a fixed message.
  std::vector<Case> cases = {
      {"value", [] { return core::Result<core::Value>(core::Value(true)); }, true, ""},
      {"error", [] { return core::Result<core::Value>(core::New("e")); }, false, "e"},
      {"std exception", []() -> core::Result<core::Value> { throw std::runtime_error("boom"); }, false, "boom"},
      {"text", []() -> core::Result<core::Value> { throw std::string("raw"); }, false, "raw"},
      {"other", []() -> core::Result<core::Value> { throw 42; }, false, "未知异常"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An exception escaping from here would end the test at this case, so reaching the checks
    // below is part of what is tested.
    auto r = Guarded(ctx, c.op);
    EXPECT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().Message(), c.text);
    }
  }
}

}  // namespace
}  // namespace runtime
