#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "models/decode.h"

namespace models {
namespace {

TEST(DecodeSiemensConfigsTest, ReadsAllLevelsWithoutRegardToCase) {
  auto cfg = DecodeSiemensConfigs(R"({
    "ID": "inst", "name": "n", "unknown": {"x": 1},
    "device": {"settings": {"IP": "10.0.0.1", "interval": 0.5, "value": {"a": 1}},
               "tags": [{"id": "t0", "dataType": "INT", "area": 132, "start": 4, "fixed": 2}]},
    "tables": [{"id": "tb", "DEVICE": {"commands": [{"id": "c1", "ops": [{"area": 131, "start": 2,
                 "dataType": "BOOL", "bitIndex": 3, "param": "p", "Value": 1.5}], "params": {"p": true}}]},
                "devices": [{"id": "d1", "table": "ignored", "device": {"settings": {"localTsap": "0101",
                 "RemoteTsap": "0201", "port": 1102, "timeout": 3, "idleTimeout": 9}}}]}]
  })");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->ID, "inst");
  EXPECT_EQ(cfg->Device.Settings.Ip, "10.0.0.1");
  EXPECT_DOUBLE_EQ(cfg->Device.Settings.Interval, 0.5);
  EXPECT_EQ(cfg->Device.Settings.Value["a"], 1);
  ASSERT_EQ(cfg->Device.Tags.size(), 1u);
  EXPECT_EQ(cfg->Device.Tags[0].ID, "t0");
  EXPECT_EQ(cfg->Device.Tags[0].Area, 132);
  EXPECT_EQ(cfg->Device.Tags[0].Fixed, 2);
  ASSERT_EQ(cfg->Tables.size(), 1u);
  const auto& cmd = cfg->Tables[0].DeviceConfig.Commands.at(0);
  EXPECT_EQ(cmd.Ops.at(0).BitIndex.Shown(), core::Value(uint64_t(3)));
  EXPECT_EQ(cmd.Ops.at(0).Value, core::Value(1.5));
  EXPECT_EQ(cmd.Params.at("p"), core::Value(true));
  const auto& dev = cfg->Tables[0].Devices.at(0);
  EXPECT_EQ(dev.Table, "ignored");
  EXPECT_EQ(dev.DeviceConfig.Settings.LocalTsap, "0101");
  EXPECT_EQ(dev.DeviceConfig.Settings.RemoteTsap, "0201");
  EXPECT_EQ(dev.DeviceConfig.Settings.Port, 1102);
}

TEST(DecodeSiemensConfigsTest, RejectsMalformedDocumentsAndWrongTypes) {
  const char* bad[] = {
      "not json",
      "[1,2]",
      R"({"tables": {"id": "x"}})",
      R"({"tables": [{"devices": [{"device": {"settings": {"port": 102.5}}}]}]})",
      R"({"tables": [{"devices": [{"device": {"settings": {"port": "102"}}}]}]})",
      R"({"tables": [{"devices": [{"device": {"tags": [{"start": 1.5}]}}]}]})",
      R"({"tables": [{"devices": [{"device": {"commands": [{"ops": [{"bitIndex": 1.5}]}]}}]}]})",
      R"({"id": 5})",
  };
  for (const char* doc : bad) EXPECT_FALSE(DecodeSiemensConfigs(doc).ok()) << doc;
}

// Interval is the setting that takes a fraction. A null leaves the empty string in place, and an
// explicit port of 0 is accepted here.
TEST(DecodeSiemensConfigsTest, IntervalMayHaveAFractionAndNullsLeaveZeroValues) {
  auto cfg = DecodeSiemensConfigs(R"({"tables": [{"id": null, "devices": [{"device": {"settings":
      {"interval": 2.5, "ip": null, "port": 0}}}]}]})");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  const auto& s = cfg->Tables.at(0).Devices.at(0).DeviceConfig.Settings;
  EXPECT_DOUBLE_EQ(s.Interval, 2.5);
  EXPECT_EQ(s.Ip, "");
  EXPECT_EQ(cfg->Tables.at(0).Id, "");
}

// An op's bit index is any integer, kept as given: an unsigned one of the
// whole range, and a negative one, which the write refuses naming its op.
TEST(DecodeCommandTest, AnOpsBitIndexIsKeptAsGiven) {
  struct Case {
    const char* bit;
    core::Value shown;
    std::optional<int> inByte;
  };
  const Case cases[] = {
      {"0", core::Value(uint64_t(0)), 0},
      {"7", core::Value(uint64_t(7)), 7},
      {"8", core::Value(uint64_t(8)), std::nullopt},
      {"-1", core::Value(int64_t(-1)), std::nullopt},
      {"-9223372036854775808", core::Value(std::numeric_limits<int64_t>::min()), std::nullopt},
      {"18446744073709551615", core::Value(std::numeric_limits<uint64_t>::max()), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bit);
    auto cmd = DecodeCommand(std::string(R"({"ops": [{"start": 4, "bitIndex": )") + c.bit + R"(, "amount": 1}]})");
    ASSERT_TRUE(cmd.ok()) << cmd.error().Message();
    EXPECT_EQ(cmd->Ops.at(0).BitIndex.Shown(), c.shown);
    EXPECT_EQ(cmd->Ops.at(0).BitIndex.InByte(), c.inByte);
    EXPECT_EQ(cmd->Ops.at(0).Start, 4);
    EXPECT_EQ(cmd->Ops.at(0).Amount, 1);
  }
  for (const char* bad : {"1.5", R"("3")", "true"}) {
    auto cmd = DecodeCommand(std::string(R"({"ops": [{"bitIndex": )") + bad + "}]}");
    ASSERT_FALSE(cmd.ok()) << bad;
    EXPECT_EQ(cmd.error().Message().find("json: cannot unmarshal"), 0u) << cmd.error().Message();
    EXPECT_NE(cmd.error().Message().find("into op.bitIndex of type uint64"), std::string::npos)
        << cmd.error().Message();
  }
}

// "unit" and "range" are accepted without being checked below. Params has to be a number, so the
// string "1" fails in the last line.
TEST(DecodeWriteTagCmdTest, ReadsTheUsedMembers) {
  auto cmd = DecodeWriteTagCmd(R"({"Area": 132, "bitIndex": 3, "dataType": "BOOL", "params": 1, "start": 10,
                                   "unit": "m", "range": {"active": "x"}})");
  ASSERT_TRUE(cmd.ok()) << cmd.error().Message();
  EXPECT_EQ(cmd->Area, 132);
  EXPECT_EQ(cmd->BitIndex, 3);
  EXPECT_EQ(cmd->DataType, "BOOL");
  EXPECT_EQ(cmd->Params, 1);
  EXPECT_EQ(cmd->Start, 10);
  EXPECT_FALSE(DecodeWriteTagCmd(R"({"params": "1"})").ok());
}

}  // namespace
}  // namespace models
