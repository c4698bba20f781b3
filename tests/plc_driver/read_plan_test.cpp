#include "plc_driver/read_plan.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <tuple>

#include "codec/buf2value.h"
#include "sdk/core/format.h"

namespace plc_driver {
namespace {

using TagMap = std::map<std::string, models::Tag>;

// Start and amount count bytes, and bit matters for BOOL. The defaults describe a tag in DB1, so
// most cases need just id, type, start and amount.
models::Tag tag(const std::string& id, const std::string& type, int64_t start, int64_t amount, int64_t bit = 0,
                int64_t area = 132) {
  models::Tag t;
  t.ID = id;
  t.DataType = type;
  t.Area = area;
  // Area 132 is the data blocks, the one area here that needs a DB number; the others use 0, as in
  // the expected ranges.
  t.DBNumber = area == 132 ? 1 : 0;
  t.WordLen = area == 6 || area == 7 ? 4 : 2;
  t.Start = start;
  t.Amount = amount;
  t.BitIndex = bit;
  return t;
}

// The map sorts by id, so Tags() can be indexed by the alphabetical place of an id. A repeated id
// would keep the last tag.
std::shared_ptr<const TagMap> mapOf(std::initializer_list<models::Tag> tags) {
  auto m = std::make_shared<TagMap>();
  for (const auto& t : tags) (*m)[t.ID] = t;
  return m;
}

// 5000 tags as 7-byte records in DB1: INT at +0, REAL at +2, BOOL at +6.
std::shared_ptr<const TagMap> records(size_t n) {
  auto m = std::make_shared<TagMap>();
  // Stops on the number of tags, not of records. For 5000 that is 1666 full records plus one that
  // has its INT and REAL but no BOOL.
  for (size_t i = 0; m->size() < n; ++i) {
    const auto base = static_cast<int64_t>(i * 7);
    // The zero padding makes the order of the ids equal to the order of the addresses.
    const std::string id = fmt::format("r{:05}", i);
    (*m)[id + "a"] = tag(id + "a", "INT", base, 2);
    if (m->size() < n) (*m)[id + "b"] = tag(id + "b", "REAL", base + 2, 4);
    if (m->size() < n) (*m)[id + "c"] = tag(id + "c", "BOOL", base + 6, 1, static_cast<int64_t>(i % 8));
  }
  return m;
}

// Adds up both paths: requests of single items and requests of merged ranges. The plan cannot be
// const because LayoutFor caches what it builds.
size_t requests(ReadPlan& plan, int pdu, int limit) {
  const auto& layout = plan.LayoutFor(pdu, limit);
  return layout.steps.size() + layout.ranges.steps.size();
}

TEST(ReadPlan, MergesRangesBridgingGapsUpToTheLimit) {
  struct Case {
    const char* name;
    std::vector<ByteRange> spans;
    // The most unwanted bytes that may be read to join two spans. Bytes 0..1 and a span at 10
    // leave 8 bytes between them, a span at 11 leaves 9.
    int64_t gap;
    std::vector<ByteRange> want;
  };
  // Spans read as area, DB, start, length. A contained span must not shorten the range: 0..7 with
  // 4 inside and 6..9 ends at 10. In the last case end plus gap would overflow int64_t, so the
  // distance, 70000 - 2, has to be compared with the gap.
  const Case cases[] = {
      {"gap equal to the limit is bridged", {{132, 1, 0, 2}, {132, 1, 10, 2}}, 8, {{132, 1, 0, 12}}},
      {"gap over the limit splits", {{132, 1, 0, 2}, {132, 1, 11, 2}}, 8, {{132, 1, 0, 2}, {132, 1, 11, 2}}},
      {"adjacent with no gap allowed", {{132, 1, 0, 2}, {132, 1, 2, 4}}, 0, {{132, 1, 0, 6}}},
      {"overlap and containment", {{132, 1, 4, 1}, {132, 1, 0, 8}, {132, 1, 6, 4}}, 0, {{132, 1, 0, 10}}},
      {"areas and DBs stay apart",
       {{131, 0, 0, 2}, {132, 1, 2, 2}, {130, 0, 2, 2}},
       8,
       {{130, 0, 2, 2}, {131, 0, 0, 2}, {132, 1, 2, 2}}},
      {"input order does not matter", {{132, 1, 18, 1}, {132, 1, 0, 1}, {132, 1, 9, 1}}, 8, {{132, 1, 0, 19}}},
      // The largest "s7.blockGap" the settings can hold bridges every gap.
      {"largest gap", {{132, 1, 0, 2}, {132, 1, 70000, 4}}, INT64_MAX, {{132, 1, 0, 70004}}},
  };
  for (const auto& c : cases) {
    const auto got = MergeRanges(c.spans, c.gap);
    // Must stop the test on a mismatch, since the loop indexes both vectors by the same i.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(std::tie(got[i].area, got[i].db, got[i].start, got[i].length),
                std::tie(c.want[i].area, c.want[i].db, c.want[i].start, c.want[i].length))
          << c.name << " #" << i;
    }
  }
}

TEST(ReadPlan, RangeItemsFitRequestAndReply) {
  struct Case {
    const char* name;
    std::vector<ByteRange> ranges;
    int pdu;
    int maxItems;
    std::vector<std::vector<int>> want;  // item amounts per request
    std::vector<int64_t> leading = {};   // reply bytes of single items already in the first request
    uint32_t shared = 0;                 // of those, how many the first step's request carries
  };
  const Case cases[] = {
      // 14 + 4 + 222 = 240: the largest item a reply holds.
      {"one full item", {{132, 1, 0, 222}}, 240, 16, {{222}}},
      {"one byte more splits", {{132, 1, 0, 223}}, 240, 16, {{222}, {1}}},
      {"a larger PDU", {{132, 1, 0, 500}}, 480, 16, {{462}, {38}}},
      // 14 + (4 + 11 + 1) + (4 + 100) = 134; the third range gets the rest.
      {"small ranges share a request with fill bytes",
       {{132, 1, 0, 11}, {132, 1, 40, 100}, {132, 1, 200, 150}},
       240,
       16,
       {{11, 100, 102}, {48}}},
      {"the item limit", {{132, 1, 0, 2}, {132, 1, 20, 2}, {132, 1, 40, 2}}, 240, 2, {{2, 2}, {2}}},
      // 19 + 12 * 18 = 235: a 19th item's request would not fit 240.
      {"the request limits the items",
       std::vector<ByteRange>(19, ByteRange{131, 0, 0, 1}),
       240,
       20,
       {std::vector<int>(18, 1), {1}}},
      // 14 + 4 + 212 = 230: fewer than 8 bytes left are not worth an item.
      {"no slivers", {{132, 1, 0, 212}, {132, 1, 300, 20}}, 240, 16, {{212}, {20}}},
      // 14 + 4 + 210 = 228: 8 bytes left take the next range's head.
      {"eight bytes are split off", {{132, 1, 0, 210}, {132, 1, 300, 20}}, 240, 16, {{210, 8}, {12}}},
      {"nothing", {}, 240, 16, {}},
      // Two analog words already in the request: the range joins them.
      {"pieces join the single items before them", {{132, 1, 0, 40}}, 240, 16, {{40}}, {2, 2}, 2},
      // 14 + 4 + 200 = 218 leaves 18 bytes: a piece fills them, the rest goes on.
      {"pieces fill what the single items leave", {{132, 1, 0, 40}}, 240, 16, {{18}, {22}}, {200}, 1},
      {"no room beside the single items", {{132, 1, 0, 40}}, 240, 2, {{40}}, {2, 2}, 0},
      {"nothing beside the single items", {}, 240, 16, {}, {2}, 0},
  };
  for (const auto& c : cases) {
    const RangeItems got = PlanRanges(c.ranges, c.pdu, c.maxItems, c.leading);
    EXPECT_EQ(got.sharedWithLeading, c.shared) << c.name;
    std::vector<std::vector<int>> shape;
    int64_t covered = 0;
    for (const auto& step : got.steps) {
      auto& req = shape.emplace_back();
      int64_t reply = 14;
      const size_t lead = &step == &got.steps.front() ? got.sharedWithLeading : 0;
      for (size_t i = 0; i < lead; ++i) reply += 4 + c.leading[i] + c.leading[i] % 2;
      for (uint32_t i = step.first; i < step.first + step.count; ++i) {
        const auto& item = got.items[i];
        req.push_back(item.Amount);
        reply += 4 + item.Amount + (i + 1 < step.first + step.count ? item.Amount % 2 : 0);
        EXPECT_EQ(item.Start / 8, c.ranges[got.owner[i]].start + got.offset[i]) << c.name;
        covered += item.Amount;
      }
      EXPECT_LE(reply, c.pdu) << c.name;
      EXPECT_LE(19 + 12 * int64_t(step.count + lead), c.pdu) << c.name;
      EXPECT_LE(step.count + lead, size_t(c.maxItems)) << c.name;
    }
    EXPECT_EQ(shape, c.want) << c.name;
    int64_t total = 0;
    for (const auto& r : c.ranges) total += r.length;
    EXPECT_EQ(covered, total) << c.name;
  }
}

TEST(ReadPlan, BlockReadsCutTheRequestsOfARecordMap) {
  auto tags = records(5000);
  ReadPlan items(tags, BlockOptions{false, 8});
  ReadPlan blocks(tags, BlockOptions{true, 8});
  // The per-tag plan: 5000 items (INT, REAL and bit bytes) by 16, requests
  // shared across the three sizes.
  EXPECT_EQ(requests(items, 240, 16), 313u);
  ASSERT_EQ(blocks.Ranges().size(), 1u);
  const int64_t covered = blocks.Ranges().front().length;
  EXPECT_EQ(covered, 1666 * 7 + 6);
  const auto ideal = static_cast<size_t>((covered + 221) / 222);
  const size_t got = requests(blocks, 240, 16);
  EXPECT_LE(got, static_cast<size_t>(std::floor(1.05 * double(ideal))));
  EXPECT_EQ(got, ideal);
  // Cached per PDU and limit: the same layout again.
  EXPECT_EQ(&blocks.LayoutFor(240, 16), &blocks.LayoutFor(240, 16));
  EXPECT_NE(&blocks.LayoutFor(240, 16), &blocks.LayoutFor(480, 16));
}

TEST(ReadPlan, ValuesAndFailuresComeFromTheRangeItems) {
  // Two ranges in DB1 (gap 9 > 8 splits them), one in M; analog words and
  // counters stay on the item path.
  auto tags = mapOf({tag("a", "INT", 0, 2), tag("b", "BOOL", 2, 1, 1), tag("c", "REAL", 3, 4), tag("d", "INT", 16, 2),
                     tag("m", "BYTE", 5, 1, 0, 131), tag("w", "INT", 0, 2, 0, 6), tag("z", "STRING", 300, 230)});
  ReadPlan plan(tags, BlockOptions{true, 8});
  ASSERT_EQ(plan.Ranges().size(), 4u);  // M5, DB1 0..7, DB1 16..18, DB1 300..530
  EXPECT_EQ(plan.Items().size(), 1u);   // the AI word
  // The first request holds 1, 7 and 2 bytes, which bring the reply to 38 with fill bytes. That
  // leaves 240 - 38 - 4 = 198 for the 230 bytes of "z", and the remaining 32 become the fifth
  // item.
  auto& layout = plan.LayoutFor(240, 16);
  // DB1 300..530 needs two items, the second in a request of its own.
  ASSERT_EQ(layout.ranges.items.size(), 5u);
  for (auto& item : layout.ranges.items) {
    // Gives each byte its own address as value, modulo 256, so a decoded value tells which bytes
    // it was read from.
    for (size_t i = 0; i < item.Data.size(); ++i) item.Data[i] = static_cast<uint8_t>(item.Start / 8 + int(i));
  }
  // The second part of "z" fails while its first part has data. One failed item is enough to fail
  // the whole tag.
  layout.ranges.items[4].Error = "address out of range";
  plan.Gather(layout);
  size_t rangeTag = 0;
  std::map<std::string, std::string> got;
  for (const auto& t : plan.Tags()) {
    // A negative item marks a tag served by a range. Failure finds such a tag by its position
    // among the range tags, so the counter must advance before the early continue, for failed tags
    // too.
    const size_t at = t.item >= 0 ? 0 : rangeTag++;
    const std::string& failure = plan.Failure(layout, at, t);
    if (!failure.empty()) {
      got[t.tag->ID] = "error:" + failure;
      continue;
    }
    auto v = codec::Buf2TypeValue(t.type, static_cast<int>(t.tag->BitIndex), plan.Bytes(t));
    got[t.tag->ID] = v.ok() ? core::FormatV(*v) : v.error().Message();
  }
  // "c" covers bytes 3 to 6, which hold 3, 4, 5, 6 and are read with the high byte first.
  const float c = std::bit_cast<float>(uint32_t{0x03040506});
  EXPECT_EQ(got["a"], "1");  // bytes 0, 1
  EXPECT_EQ(got["b"], "1");  // byte 2 = 0b10, bit 1
  EXPECT_EQ(got["c"], core::FormatV(core::Value(c)));
  // 16 * 256 + 17 = 4113.
  EXPECT_EQ(got["d"], "4113");  // bytes 16, 17
  EXPECT_EQ(got["m"], "5");
  EXPECT_EQ(got["w"], "0");  // item path, not read here
  EXPECT_EQ(got["z"], "error:address out of range");
}

TEST(ReadPlan, ARefusedRangeIsSplitIntoItsTagsAndTheOthersStay) {
  // DB1 0..5 and DB1 100..103 as ranges; the first is refused.
  auto tags = mapOf({tag("a", "INT", 0, 2), tag("b", "INT", 2, 2), tag("c", "INT", 4, 2), tag("d", "DINT", 100, 4)});
  ReadPlan plan(tags, BlockOptions{true, 8});
  ASSERT_EQ(plan.Ranges().size(), 2u);
  auto& layout = plan.LayoutFor(240, 16);
  plan.Reset(layout);
  EXPECT_TRUE(plan.RefusedRanges(layout).empty());
  // Both ranges are short enough for one item each, so item 0 stands for range 0.
  layout.ranges.items[0].Error = "CPU : Address out of range";
  const std::vector<size_t> refused = plan.RefusedRanges(layout);
  ASSERT_EQ(refused, std::vector<size_t>{0});
  plan.Split(refused);
  ASSERT_EQ(plan.Ranges().size(), 1u);  // DB1 100..103 stays a range
  EXPECT_EQ(plan.Ranges()[0].start, 100);
  ASSERT_EQ(plan.Items().size(), 3u);  // a, b, c one by one, one group
  // Split has changed the ranges and items, so the layout is fetched anew and the earlier
  // reference is not used again.
  auto& split = plan.LayoutFor(240, 16);
  // The three tags share area, DB and amount, so they fit one request.
  ASSERT_EQ(split.steps.size(), 1u);
  EXPECT_EQ(split.steps[0].count, 3u);
  std::map<std::string, int32_t> item;
  // An item of 0 or more is an index into Items(); a negative one means the tag is still read
  // through a range.
  for (const auto& t : plan.Tags()) item[t.tag->ID] = t.item;
  EXPECT_GE(item["a"], 0);
  EXPECT_GE(item["c"], 0);
  EXPECT_LT(item["d"], 0);
  // Split ranges stay split: a second split of nothing keeps the plan.
  plan.Split({});
  EXPECT_EQ(plan.Items().size(), 3u);
}

TEST(ReadPlan, AnAreaNoPollReadsFailsItsTagsWithoutARequest) {
  auto tags = mapOf({tag("a", "INT", 0, 2), tag("x", "INT", 0, 2, 0, 29), tag("y", "BYTE", 1, 1, 0, 29)});
  ReadPlan plan(tags, BlockOptions{false, 8});
  auto& layout = plan.LayoutFor(240, 16);
  ASSERT_EQ(layout.steps.size(), 1u);  // only "a" is requested
  EXPECT_EQ(layout.steps[0].count, 1u);
  plan.Reset(layout);
  for (const auto& t : plan.Tags()) {
    const std::string& failure = plan.Failure(layout, 0, t);
    if (t.tag->ID == "a") {
      EXPECT_TRUE(failure.empty());
    } else {
      EXPECT_EQ(failure.rfind("数据点区域错误:{Area:29", 0), 0u) << failure;
    }
  }
}

TEST(ReadPlan, GroupsOfDifferentSizesShareRequests) {
  // A counter, an analog word, V words, a real and a bit byte, a text too
  // long for any reply and a tag of an area no poll reads.
  auto tags = mapOf({tag("c", "INT", 5, 2, 0, 30), tag("a", "INT", 0, 2, 0, 6), tag("i", "INT", 0, 2),
                     tag("t", "INT", 400, 2), tag("r", "REAL", 4, 4), tag("b", "BOOL", 8, 1, 3),
                     tag("s", "STRING", 100, 300), tag("x", "INT", 0, 2, 0, 29)});
  ReadPlan plan(tags, BlockOptions{false, 8});
  std::map<std::string, int32_t> item;
  for (const auto& t : plan.Tags()) item[t.tag->ID] = t.item;
  // The counter first, the multi-read groups in one run (AI word, bit byte,
  // words by start, text, real), the refused tag last.
  const std::vector<std::string> order{"c", "a", "b", "i", "t", "s", "r", "x"};
  for (size_t k = 0; k < order.size(); ++k) EXPECT_EQ(item[order[k]], int32_t(k)) << order[k];

  using K = ReadStep::Kind;
  const struct {
    int limit;
    std::vector<std::tuple<K, uint32_t, uint32_t>> steps;  // kind, first, count
  } cases[] = {
      // Four sizes in one request; the text alone, read in pieces; the real after it.
      {16, {{K::CounterTimer, 0, 1}, {K::Multi, 1, 4}, {K::AreaRead, 5, 1}, {K::Multi, 6, 1}}},
      {3, {{K::CounterTimer, 0, 1}, {K::Multi, 1, 3}, {K::Multi, 4, 1}, {K::AreaRead, 5, 1}, {K::Multi, 6, 1}}},
  };
  for (const auto& c : cases) {
    std::vector<std::tuple<K, uint32_t, uint32_t>> got;
    for (const auto& st : plan.LayoutFor(240, c.limit).steps) got.emplace_back(st.kind, st.first, st.count);
    EXPECT_EQ(got, c.steps) << c.limit;
  }
}

TEST(ReadPlan, WithoutBlockReadsItemsFollowTheGroupOrder) {
  // Bits of one byte share an item; equal non-bit addresses share one.
  auto tags = mapOf({tag("a", "BOOL", 4, 1, 0), tag("b", "BOOL", 4, 1, 5), tag("c", "INT", 8, 2),
                     tag("d", "WORD", 8, 2), tag("e", "INT", 2, 2), tag("f", "BYTE", 4, 1)});
  ReadPlan plan(tags, BlockOptions{false, 8});
  ASSERT_EQ(plan.Items().size(), 4u);
  // Groups "84#1#1" then "84#1#2", each by start.
  std::vector<std::pair<int, int>> order;
  for (const auto& item : plan.Items()) order.emplace_back(item.Amount, item.Start / 8);
  EXPECT_EQ(order, (std::vector<std::pair<int, int>>{{1, 4}, {1, 4}, {2, 2}, {2, 8}}));
  EXPECT_EQ(plan.Tags()[0].item, plan.Tags()[1].item);
  EXPECT_EQ(plan.Tags()[2].item, plan.Tags()[3].item);
  EXPECT_NE(plan.Tags()[0].item, plan.Tags()[5].item);
  EXPECT_TRUE(plan.Ranges().empty());
}

}  // namespace
}  // namespace plc_driver
