#include "plc_driver/read_plan.h"

#include <algorithm>
#include <tuple>

#include "plc_driver/areas.h"
#include "plc_driver/batch_plan.h"
#include "plc_driver/plc_connection.h"
#include "plc_driver/records_format.h"
#include "sdk/core/format.h"

namespace plc_driver {
namespace {

// A range is not split for fewer bytes than this at the end of a request:
// the sliver would cost an item slot and gain nothing.
constexpr int64_t kMinSplit = 8;

// Rounds up: 3 bytes in 2-byte words give (3 + 2 - 1) / 2 = 2 elements. Zero and negative counts
// pass through unchanged, and the lower bound of 1 keeps the divisor from being zero.
int64_t elementsOf(int64_t bytes, int64_t wordLen) {
  const int64_t size = wordLen == s7::S7WLBit ? 1 : std::max(s7::dataSizeByte(static_cast<int>(wordLen)), 1);
  return bytes > 0 ? (bytes + size - 1) / size : bytes;
}

s7::S7DataItem itemOf(const models::Tag& t) {
  s7::S7DataItem item;
  item.Area = static_cast<int>(t.Area);
  item.WordLen = static_cast<int>(t.WordLen);
  item.DBNumber = static_cast<int>(t.DBNumber);
  item.Start = static_cast<int>(itemAddress(t.Area, t.Start));
  // The tag's amount counts bytes, a request's amount elements of its word
  // length: the analog areas go by words, so their bytes are counted in
  // words (an odd byte rounds up to the word that holds it).
  item.Amount = static_cast<int>(counterOrTimer(t.Area) ? t.Amount : elementsOf(t.Amount, t.WordLen));
  // Sized in the tag's bytes, not in elements, so after rounding up it can be shorter than the
  // data requested.
  item.Data.assign(t.Amount > 0 ? static_cast<size_t>(t.Amount) : 0, 0);
  return item;
}

// Length is left out on purpose: the sort in MergeRanges and the binary search in compile must
// agree on this order, and the search key has no length.
bool before(const ByteRange& a, const ByteRange& b) {
  return std::tie(a.area, a.db, a.start) < std::tie(b.area, b.db, b.start);
}

}  // namespace

// With gap 4, spans 0..9 and 12..15 lie 2 bytes apart and become one range of 16 bytes.
// Overlapping spans have a negative distance, so they merge even with gap 0.
std::vector<ByteRange> MergeRanges(std::vector<ByteRange> spans, int64_t gap) {
  std::sort(spans.begin(), spans.end(), before);
  std::vector<ByteRange> out;
  for (const auto& s : spans) {
    if (!out.empty()) {
      ByteRange& cur = out.back();
      // The gap is measured, not added: a configured gap may be as large as
      // an int64 holds, addresses are bounded.
      if (cur.area == s.area && cur.db == s.db && s.start - (cur.start + cur.length) <= std::max<int64_t>(gap, 0)) {
        // The maximum keeps a span that lies wholly inside the current range from shortening it.
        cur.length = std::max(cur.length, s.start + s.length - cur.start);
        continue;
      }
    }
    out.push_back(s);
  }
  return out;
}

RangeItems PlanRanges(std::span<const ByteRange> ranges, int pduLength, int maxItems,
                      std::span<const int64_t> leading) {
  RangeItems out;
  s7::ReadBudget budget(pduLength, std::min(maxItems, s7::MaxItemsPerRequest(pduLength)));
  for (int64_t bytes : leading) budget.Add(bytes);
  size_t lead = leading.size();  // of the budget's items, those not ours
  uint32_t first = 0;
  auto flush = [&] {
    if (const size_t ours = budget.Items() - lead; ours > 0) {
      out.steps.push_back(ReadStep{ReadStep::Kind::Multi, first, static_cast<uint32_t>(ours)});
      if (lead > 0) out.sharedWithLeading = static_cast<uint32_t>(lead);
    }
    lead = 0;
    first = static_cast<uint32_t>(out.items.size());
    budget.Clear();
  };
  for (size_t r = 0; r < ranges.size(); ++r) {
    const ByteRange& range = ranges[r];
    for (int64_t off = 0; off < range.length;) {
      const int64_t rest = range.length - off;
      const int64_t avail = budget.ReplyRoom();
      if (budget.Items() && (budget.Full() || avail < std::min(rest, kMinSplit))) {
        flush();
        continue;
      }
      const int64_t n = std::min(rest, std::max<int64_t>(avail, 1));
      s7::S7DataItem item;
      item.Area = range.area;
      item.WordLen = s7::S7WLByte;
      item.DBNumber = range.db;
      item.Start = static_cast<int>((range.start + off) * 8);
      item.Amount = static_cast<int>(n);
      item.Data.assign(static_cast<size_t>(n), 0);
      out.items.push_back(std::move(item));
      out.owner.push_back(static_cast<uint32_t>(r));
      out.offset.push_back(off);
      budget.Add(n);
      off += n;
    }
  }
  flush();
  return out;
}

ReadPlan::ReadPlan(std::shared_ptr<const std::map<std::string, models::Tag>> tags, BlockOptions block)
    : source_(std::move(tags)), block_(block) {
  compile();
}

void ReadPlan::compile() {
  tags_.clear();
  items_.clear();
  groups_.clear();
  ranges_.clear();
  rangeAt_.clear();
  layouts_.clear();
  // Items are made in tag id order, as the tag table iterates. Tags of one
  // address share one item: bit tags of one byte, and other tags of the same
  // area, DB, start and amount. Bit and other tags are kept apart so a bit
  // byte's item and batches stay as they were.
  std::vector<s7::S7DataItem> made;
  using Address = std::tuple<int64_t, int64_t, int64_t, int64_t>;
  std::map<Address, int32_t> bitBytes;
  std::map<Address, int32_t> sameBytes;
  std::vector<ByteRange> spans;
  tags_.reserve(source_->size());
  for (const auto& [tagId, tag] : *source_) {
    Tag t{&tag, codec::ParseDataType(tag.DataType)};
    if (block_.enabled && byteArea(tag.Area) && tag.Amount > 0 && !unblocked_.contains(&tag)) {
      spans.push_back(ByteRange{static_cast<int>(tag.Area), static_cast<int>(tag.DBNumber), tag.Start, tag.Amount});
      tags_.push_back(t);
      continue;
    }
    auto& shared = t.type == codec::DataType::Bool ? bitBytes : sameBytes;
    auto [it, fresh] = shared.try_emplace({tag.Area, tag.DBNumber, tag.Start, tag.Amount}, 0);
    if (fresh) {
      it->second = static_cast<int32_t>(made.size());
      made.push_back(itemOf(tag));
    }
    t.item = it->second;
    tags_.push_back(t);
  }

  // Groups by area, DB and amount, in the order of their keys, each sorted
  // by start: the order the items are requested in. Counters and timers
  // come first; the multi-read groups follow one after the other, so their
  // items form one run that requests share across groups. Items of an area
  // no poll may read form groups at the end that are never sent; their tags
  // fail alone.
  std::map<std::string, std::vector<s7::S7DataItem*>> groups;
  for (auto& item : made) groups[fmt::format("{:x}#{}#{}", item.Area, item.DBNumber, item.Amount)].push_back(&item);
  auto kindOf = [](int area) {
    return !allowedArea(area)     ? ReadStep::Kind::Refused
           : counterOrTimer(area) ? ReadStep::Kind::CounterTimer
                                  : ReadStep::Kind::Multi;
  };
  std::vector<std::vector<s7::S7DataItem*>*> ordered;
  for (auto kind : {ReadStep::Kind::CounterTimer, ReadStep::Kind::Multi, ReadStep::Kind::Refused}) {
    for (auto& [key, members] : groups) {
      if (kindOf(members.front()->Area) == kind) ordered.push_back(&members);
    }
  }
  std::vector<int32_t> placed(made.size(), -1);
  items_.reserve(made.size());
  for (auto* members : ordered) {
    s7::S7DataItemList list{*members};
    s7::Sort(list);
    const ReadStep::Kind kind = kindOf(list.Items.front()->Area);
    groups_.push_back(ReadStep{kind, static_cast<uint32_t>(items_.size()), static_cast<uint32_t>(list.Items.size())});
    for (auto* item : list.Items) {
      placed[static_cast<size_t>(item - made.data())] = static_cast<int32_t>(items_.size());
      items_.push_back(std::move(*item));
    }
  }
  for (auto& t : tags_) {
    if (t.item >= 0) t.item = placed[static_cast<size_t>(t.item)];
  }

  ranges_ = MergeRanges(std::move(spans), block_.gap);
  int64_t at = 0;
  for (const auto& r : ranges_) {
    rangeAt_.push_back(at);
    at += r.length;
  }
  bytes_.assign(static_cast<size_t>(at), 0);
  for (auto& t : tags_) {
    if (t.item >= 0) continue;
    const ByteRange key{static_cast<int>(t.tag->Area), static_cast<int>(t.tag->DBNumber), t.tag->Start, 0};
    // The last range starting at or before the tag's first byte holds it.
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), key, before);
    t.range = static_cast<int32_t>(it - ranges_.begin() - 1);
    t.offset = t.tag->Start - ranges_[static_cast<size_t>(t.range)].start;
  }
}

std::vector<size_t> ReadPlan::RefusedRanges(const Layout& layout) const {
  std::vector<size_t> out;
  const RangeItems& ri = layout.ranges;
  for (size_t i = 0; i < ri.items.size(); ++i) {
    if (ri.items[i].Error.empty()) continue;
    // Owners never decrease along the items, so comparing with the last entry is enough to list
    // each range once.
    if (out.empty() || out.back() != ri.owner[i]) out.push_back(ri.owner[i]);
  }
  return out;
}

// The indexes refer to the ranges before recompiling, so the tags are marked first. Every tag of a
// listed range leaves the blocks, even if its own piece was read. Callers must fetch a new layout
// afterwards.
void ReadPlan::Split(std::span<const size_t> ranges) {
  for (const auto& t : tags_) {
    if (t.item >= 0) continue;
    if (std::find(ranges.begin(), ranges.end(), static_cast<size_t>(t.range)) != ranges.end()) {
      unblocked_.insert(t.tag);
    }
  }
  compile();
}

ReadPlan::Layout& ReadPlan::LayoutFor(int pduLength, int batchLimit) {
  auto [it, fresh] = layouts_.try_emplace(std::make_pair(pduLength, batchLimit));
  Layout& layout = it->second;
  if (!fresh) return layout;
  // The multi-read groups are one run of items_ (see compile): requests are
  // filled across groups, items of different sizes side by side, each item
  // measured by its own size.
  std::vector<const s7::S7DataItem*> members;
  uint32_t packedFirst = 0;
  for (const auto& g : groups_) {
    if (g.kind == ReadStep::Kind::CounterTimer) {
      for (uint32_t i = 0; i < g.count; ++i)
        layout.steps.push_back(ReadStep{ReadStep::Kind::CounterTimer, g.first + i, 1});
    } else if (g.kind == ReadStep::Kind::Multi) {
      if (members.empty()) packedFirst = g.first;
      for (uint32_t i = 0; i < g.count; ++i) members.push_back(&items_[g.first + i]);
    }
  }
  for (const auto& planned : PlanBatches(members, pduLength, batchLimit)) {
    layout.steps.push_back(ReadStep{planned.areaRead ? ReadStep::Kind::AreaRead : ReadStep::Kind::Multi,
                                    packedFirst + static_cast<uint32_t>(planned.items.front()),
                                    static_cast<uint32_t>(planned.items.size())});
  }
  // Range pieces fill the room the last multi-read of single items leaves,
  // so a device of both kinds needs no request more than each kind alone.
  std::vector<int64_t> leading;
  if (!ranges_.empty() && !layout.steps.empty() && layout.steps.back().kind == ReadStep::Kind::Multi) {
    const ReadStep& last = layout.steps.back();
    for (uint32_t i = 0; i < last.count; ++i) leading.push_back(ReplyDataBytes(items_[last.first + i]));
  }
  layout.ranges = PlanRanges(ranges_, pduLength, batchLimit, leading);
  const RangeItems& ri = layout.ranges;
  std::vector<uint32_t> rangeFirst(ranges_.size() + 1, static_cast<uint32_t>(ri.items.size()));
  for (size_t i = ri.items.size(); i-- > 0;) rangeFirst[ri.owner[i]] = static_cast<uint32_t>(i);
  for (const auto& t : tags_) {
    if (t.item >= 0) continue;
    const auto r = static_cast<size_t>(t.range);
    const int64_t end = t.offset + t.tag->Amount;
    uint32_t a = rangeFirst[r];
    while (a + 1 < ri.items.size() && ri.owner[a + 1] == r && ri.offset[a + 1] <= t.offset) ++a;
    uint32_t b = a;
    while (b < ri.items.size() && ri.owner[b] == r && ri.offset[b] < end) ++b;
    layout.tagItems.emplace_back(a, b);
  }
  return layout;
}

// Needed before each read, because items are reused and would otherwise keep old errors and
// values. Items of refused areas get their error here, as no request will set one.
void ReadPlan::Reset(Layout& layout) {
  for (auto* list : {&items_, &layout.ranges.items}) {
    for (auto& item : *list) {
      item.Error.clear();
      std::fill(item.Data.begin(), item.Data.end(), 0);
    }
  }
  for (const auto& g : groups_) {
    if (g.kind != ReadStep::Kind::Refused) continue;
    for (uint32_t i = g.first; i < g.first + g.count; ++i) {
      items_[i].Error = fmt::format("数据点区域错误:{}", FormatItem(items_[i]));
    }
  }
}

// Joins the pieces so that a tag cut across two requests reads as one run. Failed pieces are
// copied too, so Failure decides whether the bytes count.
void ReadPlan::Gather(const Layout& layout) {
  const RangeItems& ri = layout.ranges;
  for (size_t i = 0; i < ri.items.size(); ++i) {
    const auto& data = ri.items[i].Data;
    const int64_t at = rangeAt_[ri.owner[i]] + ri.offset[i];
    std::copy(data.begin(), data.end(), bytes_.begin() + at);
  }
}

// The result is a view into the plan's buffers, valid until the next Reset or Split.
std::span<const uint8_t> ReadPlan::Bytes(const Tag& t) const {
  if (t.item >= 0) return items_[static_cast<size_t>(t.item)].Data;
  return std::span<const uint8_t>(bytes_).subspan(
      static_cast<size_t>(rangeAt_[static_cast<size_t>(t.range)] + t.offset), static_cast<size_t>(t.tag->Amount));
}

const std::string& ReadPlan::Failure(const Layout& layout, size_t rangeTag, const Tag& t) const {
  if (t.item >= 0) return items_[static_cast<size_t>(t.item)].Error;
  const auto [a, b] = layout.tagItems[rangeTag];
  for (uint32_t i = a; i < b; ++i) {
    if (!layout.ranges.items[i].Error.empty()) return layout.ranges.items[i].Error;
  }
  // No piece failed, so this error is empty; it gives the returned reference a string to point to.
  return layout.ranges.items[a].Error;
}

// For a range tag this is the first piece it touches, which may hold other tags' bytes or only
// part of its own.
const s7::S7DataItem& ReadPlan::ItemOf(const Layout& layout, size_t rangeTag, const Tag& t) const {
  if (t.item >= 0) return items_[static_cast<size_t>(t.item)];
  return layout.ranges.items[layout.tagItems[rangeTag].first];
}

}  // namespace plc_driver
