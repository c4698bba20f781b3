// Block reads end to end: the same device publishes the same point with
// "s7.blockRead" on (its default) and set to false, in fewer requests when on;
// a range the PLC refuses is read tag by tag from then on, so only the tags
// the PLC refuses are left out.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "e2e_peers.h"
#include "poll_split.h"

namespace e2e {
namespace {

using json = nlohmann::json;

// V memory of 1000 bytes: V996..V1001 runs past its end.
const char* kMemory = R"(sizes:
  v: 1000
v:
  20: "FF 38 FF FE 3D CC CC CD"
  30: [0xA5]
  40: "68 65 6C 6C 6F"
  980: [0x12, 0x34]
  996: [0x00, 0x07]
m:
  3: [0x81]
c:
  3: 42
)";

json tag(const std::string& id, const std::string& type, int start, json extra = json::object()) {
  json t{{"id", id}, {"area", 132}, {"dataType", type}, {"start", start}};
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

// Ranges with block reads: M3; V20..V31 (words, a real and bits); V40..V44
// (9 bytes after V31, one more than the gap); V60000..V60005, beyond the
// memory. The counter stays a request of its own.
json mixedTags() {
  json tags = json::array({tag("m", "BYTE", 3, {{"area", 131}}), tag("i0", "INT", 20), tag("i1", "UINT", 22),
                           tag("r", "REAL", 24), tag("s", "STRING", 40, {{"amount", 5}}), tag("far", "INT", 60000),
                           tag("far2", "INT", 60004), tag("counter", "INT", 3, {{"area", 30}})});
  for (int bit : {0, 2, 5, 7}) tags.push_back(tag("b" + std::to_string(bit), "BOOL", 30, {{"bitIndex", bit}}));
  return tags;
}
// The first poll reads the ranges, finds V60000..V60005 refused and reads
// again with its two words as items, which share the ranges' request; the
// later polls read that way.
const std::vector<int> kMixedFirstPoll{1, 4, 1, 5};
const std::vector<int> kMixedBlockReads{1, 5};

// V980..V981 alone; V996..V1001 merged, running past the memory's end, then
// split into its two words, read beside the V980 range.
json edgeTags() { return json::array({tag("ok", "INT", 980), tag("edge", "INT", 996), tag("edge2", "INT", 1000)}); }
const std::vector<int> kEdgeFirstPoll{2, 3};
const std::vector<int> kEdgeBlockReads{3};

std::string withoutTime(const std::string& payload) {
  static const std::regex stamp(R"(,"time":1\d{12},"fieldTypes":)");
  if (!std::regex_search(payload, stamp)) return "";
  return std::regex_replace(payload, stamp, R"(,"time":T,"fieldTypes":)");
}

struct Outcome {
  std::set<std::string> mixedPoints, edgePoints, mixedErrors, edgeErrors;
  std::vector<int> readItems;
  bool readsComplete = false;
};

// `settings`: the driver's s7 section, if any.
Outcome run(const std::string& settings) {
  Outcome out;
  testsupport::Mosquitto broker;
  EXPECT_TRUE(broker.Start());
  Subscriber sub{broker.port()};
  EXPECT_TRUE(sub.Start());
  PlcSim plc{kMemory};
  EXPECT_TRUE(plc.Start());
  const json config{{"id", "inst"},
                    {"tables", json::array({{{"id", "tb"},
                                             {"devices", json::array({device("dk", plc.port(), mixedTags()),
                                                                      device("de", plc.port(), edgeTags())})}}})}};
  ManagerSim manager(config.dump(), "[]");
  EXPECT_TRUE(manager.Start()) << manager.Output();
  Driver driver(manager.port(), broker.port(), settings);
  driver.Start();
  const bool published = WaitUntil(
      [&] {
        return sub.On("data/p/tb/dk").size() >= 3 && sub.On("data/p/tb/de").size() >= 3 &&
               sub.On("logs/p/error/tb/dk").size() >= 4;
      },
      std::chrono::seconds(90));
  EXPECT_TRUE(published) << driver.Stdout().substr(driver.Stdout().size() > 4000 ? driver.Stdout().size() - 4000 : 0);
  for (const auto& m : sub.On("data/p/tb/dk")) out.mixedPoints.insert(withoutTime(m.payload));
  for (const auto& m : sub.On("data/p/tb/de")) out.edgePoints.insert(withoutTime(m.payload));
  static const std::regex stamp(R"(,"time":"[^"]*"\})");
  for (const auto& m : sub.On("logs/p/error/tb/dk")) out.mixedErrors.insert(std::regex_replace(m.payload, stamp, "}"));
  for (const auto& m : sub.On("logs/p/error/tb/de")) out.edgeErrors.insert(std::regex_replace(m.payload, stamp, "}"));
  if (auto stats = plc.Stats()) {
    out.readItems = (*stats)["readItems"].get<std::vector<int>>();
    out.readsComplete = out.readItems.size() == (*stats)["read"].get<size_t>();
    EXPECT_EQ((*stats)["connects"], 1) << stats->dump();
  } else {
    ADD_FAILURE() << "no simulator statistics";
  }
  return out;
}

std::string refusal(const std::string& device, const std::string& tagId) {
  return R"({"message":"设备=)" + device + ",Tag(" + tagId + R"()读取错误:CPU : Address out of range"})";
}

TEST(BlockReadE2e, SamePointsInFewerItemsAndARefusedRangeLeavesOutItsTags) {
  const Outcome items = run("s7:\n  blockRead: false\n");
  const Outcome blocks = run("");  // block reads unless set otherwise

  const std::string mixed =
      R"({"id":"dk","cid":"","source":"device","fields":{"b0":1,"b2":1,"b5":1,"b7":1,"counter":42,"i0":-200,)"
      R"("i1":65534,"m":129,"r":0.1,"s":"hello"},"time":T,"fieldTypes":null})";
  EXPECT_EQ(items.mixedPoints, std::set<std::string>{mixed});
  EXPECT_EQ(blocks.mixedPoints, items.mixedPoints);
  // The two words beyond the memory fail alone or as their range, with the same texts.
  const std::set<std::string> farErrors{refusal("dk", "far"), refusal("dk", "far2")};
  EXPECT_EQ(items.mixedErrors, farErrors);
  EXPECT_EQ(blocks.mixedErrors, farErrors);

  // Only V1000 is refused, item by item and once its range is split.
  EXPECT_EQ(items.edgePoints,
            std::set<std::string>{
                R"({"id":"de","cid":"","source":"device","fields":{"edge":7,"ok":4660},"time":T,"fieldTypes":null})"});
  EXPECT_EQ(items.edgeErrors, std::set<std::string>{refusal("de", "edge2")});
  EXPECT_EQ(blocks.edgePoints, items.edgePoints);
  EXPECT_EQ(blocks.edgeErrors, items.edgeErrors);

  // Every poll of the block run: the ranges and the items split off a
  // refused range in one request per device, plus the counter; each refused
  // range split once.
  ASSERT_TRUE(blocks.readsComplete);
  auto split = SplitIntoPolls(blocks.readItems, {kMixedFirstPoll, kMixedBlockReads, kEdgeFirstPoll, kEdgeBlockReads});
  ASSERT_TRUE(split) << ::testing::PrintToString(blocks.readItems);
  EXPECT_EQ(split->whole[0], 1);
  EXPECT_GE(split->whole[1], 2);
  EXPECT_EQ(split->whole[2], 1);
  EXPECT_GE(split->whole[3], 2);
  // The item run reads the same polls in other requests (an item per tag).
  ASSERT_TRUE(items.readsComplete);
  EXPECT_FALSE(SplitIntoPolls(items.readItems, {kMixedFirstPoll, kMixedBlockReads, kEdgeFirstPoll, kEdgeBlockReads}));
}

}  // namespace
}  // namespace e2e
