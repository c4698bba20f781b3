#include "s7/write_jobs.h"

#include <gtest/gtest.h>

#include <vector>

namespace s7 {
namespace {

S7DataItem bytes(int n) {
  S7DataItem item;
  item.Area = S7AreaDB;
  item.WordLen = S7WLByte;
  item.DBNumber = 1;
  item.Amount = n;
  item.Data.assign(static_cast<size_t>(n), 0);
  return item;
}

S7DataItem bit() {
  S7DataItem item = bytes(1);
  item.WordLen = S7WLBit;
  return item;
}

std::vector<S7DataItem> repeat(const S7DataItem& item, size_t n) { return std::vector<S7DataItem>(n, item); }

std::vector<S7DataItem> join(std::vector<S7DataItem> a, const std::vector<S7DataItem>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A job is 19 bytes of frame and header, 12 per item and each item's data
// part (4 bytes, the data, a fill byte after odd data).
TEST(PlanWriteJobsTest, SplitsInOrderAtThePduAndTheItemLimit) {
  struct Case {
    const char* name;
    std::vector<S7DataItem> items;
    int pdu;
    std::vector<size_t> want;
  };
  const Case cases[] = {
      {"none", {}, 240, {}},
      {"twelve INTs fit 240", repeat(bytes(2), 12), 240, {12}},
      {"the thirteenth INT does not", repeat(bytes(2), 13), 240, {12, 1}},
      {"at 480 the item limit splits", repeat(bytes(2), 21), 480, {20, 1}},
      {"bits count a fill byte", repeat(bit(), 13), 240, {12, 1}},
      {"a large item alone, the next after it", {bytes(200), bytes(2)}, 240, {1, 1}},
      {"the largest item 240 carries", {bytes(204)}, 240, {1}},
      {"small items ahead of a large one", join(repeat(bytes(2), 3), {bytes(200)}), 240, {3, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WriteJobs jobs = PlanWriteJobs(c.items, c.pdu);
    EXPECT_FALSE(jobs.tooLarge);
    EXPECT_EQ(jobs.counts, c.want);
    // Every job as planned passes the size check a write makes before sending.
    size_t at = 0;
    for (size_t n : jobs.counts) {
      int64_t data = 0;
      for (size_t i = at; i < at + n; ++i) data += WriteItemBytes(c.items[i]);
      EXPECT_LE(WriteJobBytes(n, data), c.pdu);
      at += n;
    }
    EXPECT_EQ(at, c.items.size());
  }
}

TEST(PlanWriteJobsTest, AnItemNoJobCanCarryIsNamed) {
  const std::vector<S7DataItem> items{bytes(2), bytes(210), bytes(2)};
  const WriteJobs jobs = PlanWriteJobs(items, 240);
  ASSERT_TRUE(jobs.tooLarge);
  EXPECT_EQ(*jobs.tooLarge, 1u);
  EXPECT_TRUE(jobs.counts.empty());
  EXPECT_FALSE(PlanWriteJobs(items, 480).tooLarge);
  // One byte more than the largest item 240 carries, with its fill byte.
  EXPECT_TRUE(PlanWriteJobs(std::vector<S7DataItem>{bytes(205)}, 240).tooLarge);
}

}  // namespace
}  // namespace s7
