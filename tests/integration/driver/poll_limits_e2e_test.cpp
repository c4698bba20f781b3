// Polls that a real S7-200 SMART answers only when the driver respects its
// limits: replies within the PDU, analog words counted in words, timers from
// the timer area. Driver binary, PLC simulator, manager simulator and broker.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include "e2e_peers.h"

namespace e2e {
namespace {

using json = nlohmann::json;

// Serves one device's tags from simulated PLC memory and compares the published points with a JSON
// text built here. memory() writes text() as hex bytes and expectedPoint() quotes the same text(),
// so both sides agree on the strings. The addresses in tags() have to match those memory() fills.
// The test waits for three points, compares those received, then asks the simulator how often it
// was connected to.
std::string text(int i) { return fmt::format("text number {:02} .....", i); }  // 20 bytes

// Text 1 goes to byte 1020 as "74 65 78 74 ...". The analog bytes 7D 00 read as 32000, and FF 9C
// as a signed 16-bit word is -100.
std::string memory() {
  std::string yaml = "v:\n";
  for (int i = 0; i < 16; ++i) {
    std::string hex;
    for (unsigned char ch : text(i)) hex += fmt::format("{}{:02X}", hex.empty() ? "" : " ", ch);
    yaml += fmt::format("  {}: \"{}\"\n", 1000 + 20 * i, hex);
  }
  yaml += "ai: {16: [0x7D, 0x00]}\naq: {4: [0xFF, 0x9C]}\nc: {5: 1234}\nt: {5: 100000}\n";
  return yaml;
}

json tags() {
  json out = json::array();
  // The texts lie end to end over bytes 1000 to 1319, 320 in all; s15 starts at 1300.
  for (int i = 0; i < 16; ++i) {
    out.push_back({{"id", fmt::format("s{:02}", i)},
                   {"area", 132},
                   {"dataType", "STRING"},
                   {"start", 1000 + 20 * i},
                   {"amount", 20}});
  }
  out.push_back({{"id", "aiw"}, {"area", 6}, {"dataType", "INT"}, {"start", 16}});
  out.push_back({{"id", "aqw"}, {"area", 7}, {"dataType", "INT"}, {"start", 4}});
  out.push_back({{"id", "c5"}, {"area", 30}, {"dataType", "INT"}, {"start", 5}});
  out.push_back({{"id", "t5"}, {"area", 31}, {"dataType", "TIME"}, {"start", 5}, {"amount", 4}});
  return out;
}

// Fields stand in key order, not in the order of tags(), because the comparison is on raw text.
std::string expectedPoint() {
  std::string fields = R"("aiw":32000,"aqw":-100,"c5":1234,)";
  for (int i = 0; i < 16; ++i) fields += fmt::format(R"("s{:02}":"{}",)", i, text(i));
  fields += R"("t5":100000)";
  return R"({"id":"dl","cid":"","source":"device","fields":{)" + fields + R"(},"time":T,"fieldTypes":null})";
}

std::string withoutTime(const std::string& payload) {
  // A time that is not 13 digits starting with 1 stays in place, so the comparison fails.
  static const std::regex stamp(R"(,"time":1\d{12},"fieldTypes":)");
  return std::regex_replace(payload, stamp, R"(,"time":T,"fieldTypes":)");
}

TEST(PollLimitsE2e, LongTextsAnalogWordsTimersAndCountersPublishWithoutDroppingTheConnection) {
  testsupport::Mosquitto broker;
  ASSERT_TRUE(broker.Start());
  Subscriber sub{broker.port()};
  ASSERT_TRUE(sub.Start());
  PlcSim plc{memory()};
  ASSERT_TRUE(plc.Start());
  const json device{
      {"id", "dl"},
      {"device",
       {{"settings",
         {{"ip", "127.0.0.1"}, {"port", plc.port()}, {"localTsap", "0101"}, {"remoteTsap", "0201"}, {"interval", 0.2}}},
        {"tags", tags()}}}};
  const json config{{"id", "inst"}, {"tables", json::array({{{"id", "tl"}, {"devices", json::array({device})}}})}};
  ManagerSim manager(config.dump(), "[]");
  ASSERT_TRUE(manager.Start()) << manager.Output();
  Driver driver(manager.port(), broker.port());
  driver.Start();

  ASSERT_TRUE(WaitUntil([&] { return sub.On("data/p/tl/dl").size() >= 3; }, std::chrono::seconds(90)))
      << driver.Stdout().substr(driver.Stdout().size() > 4000 ? driver.Stdout().size() - 4000 : 0);
  for (const auto& m : sub.On("data/p/tl/dl")) EXPECT_EQ(withoutTime(m.payload), expectedPoint());
  // The streamed message is evaluated only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(sub.On("logs/p/error/tl/dl").empty()) << sub.On("logs/p/error/tl/dl").front().payload;
  auto stats = plc.Stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["connects"], 1) << stats->dump();
  EXPECT_EQ(driver.Stdout().find("设备数据点读失败"), std::string::npos);
}

}  // namespace
}  // namespace e2e
