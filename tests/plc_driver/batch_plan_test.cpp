/*
 * Checks how a list of items is divided into read requests. PlanBatches gets pointers to the
 * items, the PDU length and an item limit, and returns groups of indexes, with an item too large
 * for any reply set apart as an area read. BatchLimit supplies such a limit from the configured
 * group, and ReplyDataBytes gives the size of an item's data in a reply.
 */
#include "plc_driver/batch_plan.h"

#include <gtest/gtest.h>
#include <cstdint>

namespace plc_driver {
namespace {

// Start keeps its default because the planned sizes do not depend on the address.
s7::S7DataItem item(int amount, int wordLen = s7::S7WLByte) {
  s7::S7DataItem it;
  it.Area = 0x84;
  it.WordLen = wordLen;
  it.DBNumber = 1;
  it.Amount = amount;
  return it;
}

// Sizes of the planned reads; an area read shows as a negative count.
std::vector<int> shape(const std::vector<PlannedRead>& plan) {
  std::vector<int> out;
  for (const auto& r : plan)
    out.push_back(r.areaRead ? -static_cast<int>(r.items.size()) : static_cast<int>(r.items.size()));
  return out;
}

TEST(BatchPlan, RequestsAndRepliesStayWithinThePdu) {
  struct Case {
    const char* name;
    std::vector<s7::S7DataItem> items;
    int pdu;
    int maxItems;
    std::vector<int> want;
  };
  auto many = [](size_t n, s7::S7DataItem it) { return std::vector<s7::S7DataItem>(n, it); };
  // The 300-byte item needs 14 + 4 + 300 = 318 bytes and is read on its own. It also ends the
  // group before it, since joining the small items around it would break the order.
  std::vector<s7::S7DataItem> mixed = many(3, item(2));
  mixed.push_back(item(300));
  mixed.push_back(item(2));
  const Case cases[] = {
      {"words by the group limit", many(20, item(2)), 240, 16, {16, 4}},
      {"one item a request", many(3, item(2)), 240, 1, {1, 1, 1}},
      // 14 + 9 * (4 + 20) = 230; a tenth item would make 254.
      {"texts by the reply", many(16, item(20)), 240, 16, {9, 7}},
      // Odd data takes a fill byte except after the last: 14 + 14 * 16 - 1 = 237.
      {"odd texts with fill bytes", many(16, item(11)), 240, 16, {14, 2}},
      // 19 + 12 * 18 = 235 for the request; a 19th item makes 247.
      {"bits by the request", many(20, item(1, s7::S7WLBit)), 240, 20, {18, 2}},
      {"a larger PDU takes more", many(16, item(20)), 480, 16, {16}},
      // 14 + 4 + 222 = 240 exactly.
      {"largest item that fits a reply", many(2, item(222)), 240, 16, {1, 1}},
      {"too large for any reply", many(2, item(223)), 240, 16, {-1, -1}},
      {"a large item between small ones", mixed, 240, 16, {3, -1, 1}},
      // Words answer two bytes an element: 14 + 9 * (4 + 20) = 230.
      {"words counted in elements", many(16, item(10, s7::S7WLWord)), 240, 16, {9, 7}},
      {"nothing to read", {}, 240, 16, {}},
  };
  for (const auto& c : cases) {
    // The pointers refer to the items of the case, which stay in place while the plan is made.
    std::vector<const s7::S7DataItem*> ptrs;
    for (const auto& it : c.items) ptrs.push_back(&it);
    const auto plan = PlanBatches(ptrs, c.pdu, c.maxItems);
    EXPECT_EQ(shape(plan), c.want) << c.name;
    // Every item once, in order.
    size_t next = 0;
    // next runs on across the groups, so a skipped, repeated or reordered index fails inside the
    // loop, and items missing at the end fail in the comparison after it.
    for (const auto& r : plan) {
      for (size_t i : r.items) EXPECT_EQ(i, next++) << c.name;
    }
    EXPECT_EQ(next, c.items.size()) << c.name;
  }
}

// A request has 19 bytes and 12 more for each item: (240 - 19) / 12 gives 18 and (64 - 19) / 12
// gives 3. At 960 the division gives 78, but 20 is the upper limit.
TEST(BatchPlan, GroupIsClampedToWhatARequestHolds) {
  EXPECT_EQ(s7::MaxItemsPerRequest(240), 18);
  EXPECT_EQ(s7::MaxItemsPerRequest(960), 20);
  EXPECT_EQ(s7::MaxItemsPerRequest(64), 3);
  struct Case {
    int64_t group;
    int pdu;
    int want;
  };
  // The limit is the group plus one, so 15 gives 16, and it never falls below 1. With INT64_MAX
  // the addition would overflow, so the bound has to apply before it.
  for (const auto& c : {Case{15, 240, 16}, Case{0, 240, 1}, Case{-3, 240, 1}, Case{17, 240, 18}, Case{18, 240, 18},
                        Case{20, 240, 18}, Case{30, 960, 20}, Case{15, 64, 3},
                        // The largest "s7.group" the settings can hold.
                        Case{INT64_MAX, 240, 18}, Case{INT64_MAX, 960, 20}}) {
    EXPECT_EQ(BatchLimit(c.group, c.pdu), c.want) << c.group << " at " << c.pdu;
  }
}

// Amount counts elements: three words are 6 bytes and two reals are 8. Counters and timers have
// sizes of their own.
TEST(BatchPlan, ReplyBytesFollowTheWordLength) {
  EXPECT_EQ(ReplyDataBytes(item(7)), 7);
  EXPECT_EQ(ReplyDataBytes(item(3, s7::S7WLWord)), 6);
  EXPECT_EQ(ReplyDataBytes(item(2, s7::S7WLReal)), 8);
  EXPECT_EQ(ReplyDataBytes(item(1, s7::S7WLBit)), 1);
  EXPECT_EQ(ReplyDataBytes(item(1, s7::S7WLCounter)), 3);
  EXPECT_EQ(ReplyDataBytes(item(1, s7::S7WLTimer200)), 5);
}

}  // namespace
}  // namespace plc_driver
