// A plant's everyday configuration mistakes cost only the tags they touch,
// end to end: a counter the PLC does not have and an area no poll reads sit
// beside a healthy device on one PLC, and the healthy device publishes every
// poll over the one connection of the run.
#include <gtest/gtest.h>

#include <set>

#include "e2e_peers.h"
#include "poll_split.h"

namespace e2e {
namespace {

using json = nlohmann::json;

const char* kMemory = R"(v:
  0: "00 01 00 02 00 03 00 04 00 05"
)";

json tag(const std::string& id, int start, json extra = json::object()) {
  json t{{"id", id}, {"area", 132}, {"dataType", "INT"}, {"start", start}};
  t.update(extra);
  return t;
}

json device(const std::string& id, int port, json tags) {
  return {{"id", id},
          {"device",
           {{"settings",
             {{"ip", "127.0.0.1"}, {"port", port}, {"localTsap", "0101"}, {"remoteTsap", "0201"}, {"interval", 0.3}}},
            {"tags", std::move(tags)}}}};
}

std::set<std::string> fieldsOf(const std::string& payload) {
  std::set<std::string> ids;
  const json point = json::parse(payload);
  for (const auto& [k, v] : point.at("fields").items()) ids.insert(k);
  return ids;
}

TEST(IsolationE2e, ARefusedCounterAndAnUnreadableAreaCostOnlyTheirTags) {
  testsupport::Mosquitto broker;
  ASSERT_TRUE(broker.Start());
  Subscriber sub{broker.port()};
  ASSERT_TRUE(sub.Start());
  PlcSim plc{kMemory};
  ASSERT_TRUE(plc.Start());
  // Per poll: "ctr" its counter alone and its word (1, 1), "area" its word
  // (1), "ok" its three words in one request (3).
  const json devices = json::array(
      {device("ctr", plc.port(), json::array({tag("v0", 0), tag("c300", 300, {{"area", 30}, {"amount", 2}})})),
       device("area", plc.port(), json::array({tag("v2", 2), tag("x", 0, {{"area", 29}})})),
       device("ok", plc.port(), json::array({tag("a", 4), tag("b", 6), tag("c", 8)}))});
  const json config{{"id", "inst"}, {"tables", json::array({{{"id", "tb"}, {"devices", devices}}})}};
  ManagerSim manager(config.dump(), "[]");
  ASSERT_TRUE(manager.Start()) << manager.Output();
  // The per-tag plan, whose requests tell the polls apart.
  Driver driver(manager.port(), broker.port(), "s7:\n  blockRead: false\n");
  driver.Start();
  const bool published = WaitUntil(
      [&] {
        return sub.On("data/p/tb/ok").size() >= 10 && sub.On("data/p/tb/ctr").size() >= 3 &&
               sub.On("data/p/tb/area").size() >= 3;
      },
      std::chrono::seconds(90));
  ASSERT_TRUE(published) << driver.Stdout().substr(driver.Stdout().size() > 4000 ? driver.Stdout().size() - 4000 : 0);
  driver.Signal(SIGTERM);
  EXPECT_EQ(driver.Wait(), 0);

  for (const auto& m : sub.On("data/p/tb/ok")) EXPECT_EQ(fieldsOf(m.payload), (std::set<std::string>{"a", "b", "c"}));
  for (const auto& m : sub.On("data/p/tb/ctr")) EXPECT_EQ(fieldsOf(m.payload), std::set<std::string>{"v0"});
  for (const auto& m : sub.On("data/p/tb/area")) EXPECT_EQ(fieldsOf(m.payload), std::set<std::string>{"v2"});
  bool counterNamed = false;
  for (const auto& m : sub.On("logs/p/error/tb/ctr")) {
    counterNamed =
        counterNamed || m.payload.find("设备=ctr,Tag(c300)读取错误:CPU : Address out of range") != std::string::npos;
  }
  EXPECT_TRUE(counterNamed);
  EXPECT_NE(driver.Stdout().find("合并配置: 表=tb,设备=area,数据点=x区域29不是可读取的区域"), std::string::npos);
  EXPECT_EQ(driver.Stdout().find("删除对应handler"), std::string::npos);

  auto stats = plc.Stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["connects"], 1) << "one connection for the run";
  const auto items = (*stats)["readItems"].get<std::vector<int>>();
  ASSERT_EQ(items.size(), (*stats)["read"].get<size_t>());
  auto split = SplitIntoPolls(items, {{1, 1}, {1}, {3}});
  ASSERT_TRUE(split) << ::testing::PrintToString(items);
  // Every poll of "ok" published its point; a stop may cut the last one short.
  WaitUntil([&] { return static_cast<int>(sub.On("data/p/tb/ok").size()) >= split->whole[2] - 1; },
            std::chrono::seconds(10));
  const auto okPoints = static_cast<int>(sub.On("data/p/tb/ok").size());
  EXPECT_GE(okPoints, split->whole[2] - 1);
  EXPECT_LE(okPoints, split->whole[2]);
}

}  // namespace
}  // namespace e2e
