// Initial memory documents in YAML and JSON, and the errors they can carry.
#include <gtest/gtest.h>

#include "plcsim/memory_file.h"

namespace plcsim {
namespace {

// A document that sets nothing still yields a complete image: 20480 bytes for block 1, 32 input
// bytes and 256 counters. A block that is neither built in nor named does not exist, so Find gives
// null for block 2 and not an empty area.
TEST(MemoryFile, EmptyDocumentGivesTheDefaultImage) {
  auto mem = ParseMemory("");
  ASSERT_TRUE(mem) << mem.error().Message();
  EXPECT_EQ(mem->Find(area::kDB, 1)->size(), 20480u);
  EXPECT_EQ(mem->Find(area::kInputs, 0)->size(), 32u);
  EXPECT_EQ(mem->Counters().size(), 256u);
  EXPECT_EQ(mem->Find(area::kDB, 2), nullptr);
}

TEST(MemoryFile, JsonAndYamlFillTheSameImage) {
  const char* json = R"({"sizes": {"db2": 16, "c": 8},
    "v": {"0": [1, 2, 3], "10": "DE AD"}, "db2": {"15": [255]}, "I": {"1": ["0x80"]},
    "c": {"3": 42, "4": {"value": 7, "done": true}}, "t": {"0": 100000}})";
  const char* yaml = R"(
sizes: {db2: 16, c: 8}
v:
  0: [1, 2, 3]
  10: DEAD
db2: {15: [0xFF]}
i: {1: [128]}
c:
  3: 42
  4: {value: 7, done: true}
t: {0: 100000}
)";
  for (const char* text : {json, yaml}) {
    auto mem = ParseMemory(text);
    ASSERT_TRUE(mem) << mem.error().Message();
    EXPECT_EQ(mem->Read(area::kDB, 1, 0, 3).value(), (Bytes{1, 2, 3}));
    EXPECT_EQ(mem->Read(area::kDB, 1, 10, 2).value(), (Bytes{0xDE, 0xAD}));
    EXPECT_EQ(mem->Find(area::kDB, 2)->size(), 16u);
    EXPECT_EQ(mem->Read(area::kDB, 2, 15, 1).value(), Bytes{0xFF});
    // Input byte 1 holds 0x80, which is 128 and has just bit 7 set.
    EXPECT_TRUE(mem->ReadBit(area::kInputs, 0, 1, 7).value());
    // Stops the test when the count is wrong, because the next lines index elements 3 and 4
    // directly.
    ASSERT_EQ(mem->Counters().size(), 8u);
    EXPECT_EQ(mem->Counters()[3].value, 42);
    EXPECT_FALSE(mem->Counters()[3].done);
    EXPECT_EQ(mem->Counters()[4].value, 7);
    EXPECT_TRUE(mem->Counters()[4].done);
    // 100000 does not fit in 16 bits, so a timer value has to be held in something wider.
    EXPECT_EQ(mem->Timers()[0].value, 100000u);
  }
}

TEST(MemoryFile, UnsizedDataBlockIsAsLargeAsItsData) {
  auto mem = ParseMemory(R"({"db5": {"4": [1, 2]}, "db1": {"0": [9]}})");
  ASSERT_TRUE(mem) << mem.error().Message();
  // The data starts at offset 4 and has two bytes, so the block ends at 4 + 2 = 6.
  EXPECT_EQ(mem->Find(area::kDB, 5)->size(), 6u);
  EXPECT_EQ(mem->Read(area::kDB, 1, 0, 1).value(), Bytes{9}) << "db1 is V memory";
}

TEST(MemoryFile, ReadCountersAreDoubleWordsOfVMemory) {
  auto mem = ParseMemory("plc: {readCounters: [0, 4, 0x10]}\nv: {4: [0, 0, 0, 9]}\n");
  ASSERT_TRUE(mem) << mem.error().Message();
  EXPECT_EQ(mem->Plc().readCounters, (std::vector<size_t>{0, 4, 16}));
  EXPECT_EQ(mem->Read(area::kDB, 1, 4, 4).value(), (Bytes{0, 0, 0, 9})) << "a counter starts from its memory";
}

TEST(MemoryFile, MistakesAreReportedWithTheirPlace) {
  // Several cases sit just past a limit: 256 is one above the largest byte, two bytes from offset
  // 31 would end at 33, and c.256 follows the last default counter, 255.
  struct Case {
    const char* text;
    const char* mentions;
  } cases[] = {
      {"[1, 2]", "map of areas"},          {"{x: {0: [1]}}", "unknown area"},
      {"{m: {0: [256]}}", "m.0"},          {"{m: {31: [1, 2]}}", "outside"},
      {"{m: {0: \"ABC\"}}", "odd number"}, {"{m: {0: \"zz\"}}", "hex"},
      {"{m: [1, 2]}", "map of offsets"},   {"{c: {256: 1}}", "c.256"},
      {"{c: {0: 70000}}", "c.0"},          {"{c: {0: {value: 1, done: maybe}}}", "done"},
      {"{sizes: {q: many}}", "sizes.q"},   {"{sizes: {db0: 4}}", "unknown area"},
      {"{m: {0: [1}", "memory file"},
  };
  for (const auto& c : cases) {
    auto mem = ParseMemory(c.text);
    ASSERT_FALSE(mem) << c.text;
    // Compares a fragment, not the whole message, so the wording may change as long as the place
    // or the reason is still named.
    EXPECT_NE(mem.error().Message().find(c.mentions), std::string::npos) << c.text << ": " << mem.error().Message();
  }
}

TEST(MemoryFile, MissingFileIsAnError) {
  auto mem = LoadMemoryFile("/nonexistent/plc.yaml");
  ASSERT_FALSE(mem);
  EXPECT_NE(mem.error().Message().find("cannot open"), std::string::npos);
}

}  // namespace
}  // namespace plcsim
