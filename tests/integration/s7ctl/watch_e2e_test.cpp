// `s7ctl watch` against the in-process simulator, whose memory the test
// changes under it and which it stops and starts again on the same port.
#include <gtest/gtest.h>

#include <regex>

#include "child_process.h"
#include "plcsim/simulator.h"
#include "support/silent_listener.h"

namespace {

using plcsim::test::ChildProcess;

// Lines of `text` that hold `fragment`.
std::vector<std::string> linesWith(const std::string& text, const std::string& fragment) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.find(fragment) != std::string::npos) out.push_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

class Watch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(sim_->Start()); }

  std::vector<std::string> hostArgs(uint16_t port) const {
    return {S7CTL_BINARY, "--host", "127.0.0.1", "--port", std::to_string(port)};
  }
  std::vector<std::string> watchArgs(const std::vector<std::string>& rest) const {
    auto args = hostArgs(sim_->port());
    args.push_back("watch");
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  }
  void writeV(size_t at, std::vector<uint8_t> bytes) const {
    ASSERT_FALSE(sim_->WriteBytes(plcsim::area::kDB, 1, at, bytes));
  }

  std::unique_ptr<plcsim::PlcSimulator> sim_ = std::make_unique<plcsim::PlcSimulator>();
};

TEST_F(Watch, PrintsTheFirstValuesThenEachChangeUntilTerminated) {
  writeV(100, {0x01, 0x02});
  ChildProcess w;
  ASSERT_TRUE(w.Start(watchArgs({"VW100", "V10.3", "--every", "20ms"})));
  ASSERT_TRUE(w.WaitForText(true, "V10.3  bit  0  00\n")) << w.Out() << w.Err();
  ASSERT_TRUE(w.WaitForText(true, "VW100  word  258  01 02\n")) << w.Out();
  writeV(100, {0x00, 0x05});
  ASSERT_TRUE(w.WaitForText(true, "VW100  word  5  00 05\n")) << w.Out() << w.Err();
  ASSERT_FALSE(sim_->WriteBit(plcsim::area::kDB, 1, 10, 3, true));
  ASSERT_TRUE(w.WaitForText(true, "V10.3  bit  1  01\n")) << w.Out() << w.Err();
  EXPECT_EQ(w.Stop(SIGTERM), 0) << w.Err();
  // One line per value seen, each stamped with the time.
  const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z  (VW100  word  (258  01 02|5  00 05)|V10\.3  bit  [01]  0[01]))");
  const auto vw = linesWith(w.Out(), "VW100"), bit = linesWith(w.Out(), "V10.3");
  EXPECT_EQ(vw.size(), 2u) << w.Out();
  EXPECT_EQ(bit.size(), 2u) << w.Out();
  for (const auto& l : linesWith(w.Out(), "  ")) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_EQ(w.Err(), "");
}

TEST_F(Watch, ReportsALostConnectionOnceAndCarriesOnWhenThePlcIsBack) {
  writeV(100, {0x00, 0x07});
  ChildProcess w;
  ASSERT_TRUE(w.Start(watchArgs({"VW100", "--every", "20ms"})));
  ASSERT_TRUE(w.WaitForText(true, "VW100  word  7  00 07\n")) << w.Out() << w.Err();
  const uint16_t port = sim_->port();
  sim_->Stop();
  ASSERT_TRUE(w.WaitForText(false, "trying again every 20ms\n")) << w.Err();
  // A fresh PLC on the same port: its memory is zeroed, so the value changes.
  plcsim::Options options;
  options.port = port;
  sim_ = std::make_unique<plcsim::PlcSimulator>(options);
  ASSERT_FALSE(sim_->Start());
  ASSERT_TRUE(w.WaitForText(false, "s7ctl: connected again\n")) << w.Err();
  ASSERT_TRUE(w.WaitForText(true, "VW100  word  0  00 00\n")) << w.Out() << w.Err();
  EXPECT_EQ(w.Stop(SIGINT), 0) << w.Err();
  // The outage was told once however many polls it lasted.
  EXPECT_EQ(linesWith(w.Err(), "trying again").size(), 1u) << w.Err();
}

TEST_F(Watch, EndsAfterCountPolls) {
  writeV(20, {0x00, 0x01, 0x00, 0x02});
  const struct {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> lines;  // the ends of stdout's lines, in order
    std::string err;                 // a part of stderr ("" when it must be empty)
  } cases[] = {
      {{"VD20", "MB4", "--count", "3", "--every", "10ms"},
       0,
       {"VD20  dword  65538  00 01 00 02", "MB4  byte  0  00"},
       ""},
      {{"VB0", "--count", "1"}, 0, {"VB0  byte  0  00"}, ""},
      // A variable the PLC refuses is a line of its own; the others go on.
      {{"DB9.DBB0", "VB0", "--count", "2", "--every", "10ms"},
       0,
       {"DB9.DBB0  byte  error: CPU : Item not available", "VB0  byte  0  00"},
       ""},
      {{"--every", "10ms", "VW20", "--count", "2"}, 0, {"VW20  word  1  00 01"}, ""},
      {{"X1"}, 2, {}, "s7ctl: \"X1\": error when parsing db area\n"},
      {{}, 2, {}, "ADDR is required"},
      {{"VW0", "--every", "5ms"}, 2, {}, "--every \"5ms\": must lie between 10ms and 24h"},
      {{"VW0", "--every", "soon"}, 2, {}, "--every \"soon\": not a duration"},
      {{"VW0", "--count", "-1"}, 2, {}, "--count -1 is negative"},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    ChildProcess w;
    ASSERT_TRUE(w.Start(watchArgs(c.args)));
    EXPECT_EQ(w.Wait(), c.code) << name << w.Err();
    const auto lines = linesWith(w.Out(), "");
    ASSERT_EQ(lines.size(), c.lines.size()) << name << "\n" << w.Out();
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].ends_with("Z  " + c.lines[i])) << name << lines[i];
    if (c.err.empty()) {
      EXPECT_EQ(w.Err(), "") << name;
    } else {
      EXPECT_NE(w.Err().find(c.err), std::string::npos) << name << w.Err();
    }
  }
}

TEST_F(Watch, PrintsJsonLines) {
  writeV(16, {0xFF, 0xFE});
  ChildProcess w;
  auto args = hostArgs(sim_->port());
  args.insert(args.end(), {"--json", "watch", "VW16", "V16.0", "--count", "1"});
  ASSERT_TRUE(w.Start(args));
  ASSERT_EQ(w.Wait(), 0) << w.Err();
  const std::regex line(
      R"(\{"address":"VW16","hex":"FF FE","time":"[-0-9T:.]+Z","type":"word","value":65534\}
\{"address":"V16\.0","hex":"01","time":"[-0-9T:.]+Z","type":"bit","value":true\}
)");
  EXPECT_TRUE(std::regex_match(w.Out(), line)) << w.Out();
}

TEST(WatchWithoutPlc, KeepsTryingAndFailsWhenNoPollReachedThePlc) {
  ChildProcess w;
  ASSERT_TRUE(w.Start({S7CTL_BINARY, "--host", "127.0.0.1", "--port", std::to_string(testsupport::FreeLoopbackPort()),
                       "watch", "VW0", "--every", "10ms", "--count", "3"}));
  EXPECT_EQ(w.Wait(), 1);
  EXPECT_EQ(w.Out(), "");
  const auto told = linesWith(w.Err(), "; trying again every 10ms");
  ASSERT_EQ(told.size(), 1u) << w.Err();
  EXPECT_NE(told[0].find("connection refused"), std::string::npos) << told[0];
}

}  // namespace
