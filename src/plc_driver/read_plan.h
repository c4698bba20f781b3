#pragma once
// A device's tags compiled once into what its polls read: the items in
// request order, each tag's decoder and where its bytes land. The batches
// depend on the connection's PDU, so they are planned on first use per PDU
// and batch limit and kept. One plan serves one device's polls, which never
// overlap, so it has no lock; a restart replaces it.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "codec/data_type.h"
#include "models/models.h"
#include "plc_driver/areas.h"
#include "s7/client.h"

namespace plc_driver {

// Block reads: tags of one byte area and DB merge into byte ranges that
// bridge gaps of up to `gap` bytes. Off: one item per tag address.
struct BlockOptions {
  bool enabled = true;
  int64_t gap = 8;
};

// One request of a poll over a run of consecutive items.
struct ReadStep {
  // Refused: items of an area no poll may read; never sent, their tags fail.
  enum class Kind : uint8_t { CounterTimer, AreaRead, Multi, Refused };
  Kind kind = Kind::Multi;
  uint32_t first = 0;
  uint32_t count = 1;
};

// A merged byte range of one area and DB.
struct ByteRange {
  int area = 0;
  int db = 0;
  int64_t start = 0;   // first byte address
  int64_t length = 0;  // bytes
};

// Splits ranges into byte items whose request and reply fit `pduLength`,
// packed into multi-item requests of at most `maxItems` items. `owner`
// receives each item's range index, `offset` its first byte within it.
// `leading` gives the reply data bytes of items already in the request the
// first range pieces go into (the last multi-read of single items): pieces
// that fit beside them share that request.
struct RangeItems {
  std::vector<s7::S7DataItem> items;
  std::vector<uint32_t> owner;
  std::vector<int64_t> offset;
  std::vector<ReadStep> steps;
  // How many leading items the first step's request also carries (0: none).
  uint32_t sharedWithLeading = 0;
};
RangeItems PlanRanges(std::span<const ByteRange> ranges, int pduLength, int maxItems,
                      std::span<const int64_t> leading = {});

// Merges byte intervals [start, start + length) per area and DB, bridging
// gaps of up to `gap` bytes. Input order does not matter; output is sorted.
std::vector<ByteRange> MergeRanges(std::vector<ByteRange> spans, int64_t gap);

class ReadPlan {
 public:
  struct Tag {
    const models::Tag* tag = nullptr;
    codec::DataType type = codec::DataType::Unknown;  // parsed once, here
    // Item read path: the item in items_. Range path (item < 0): the range
    // and the tag's first byte within it.
    int32_t item = -1;
    int32_t range = -1;
    int64_t offset = 0;
  };
  struct Layout {
    std::vector<ReadStep> steps;  // over items_
    RangeItems ranges;            // block reads
    // Per range path tag (in tags_ order of such tags), its first and one
    // past its last range item.
    std::vector<std::pair<uint32_t, uint32_t>> tagItems;
    // When ranges.sharedWithLeading is set, the last step of `steps` goes out
    // in one request with the first range step; this holds that request's
    // items side by side, reused from poll to poll.
    std::vector<s7::S7DataItem> joined;
    // The step of `steps` that travels with the first range request, if any.
    const ReadStep* JoinedStep() const { return ranges.sharedWithLeading ? &steps.back() : nullptr; }
  };

  // `tags` must outlive the plan (it is the poll's tag table snapshot).
  ReadPlan(std::shared_ptr<const std::map<std::string, models::Tag>> tags, BlockOptions block = {});

  const std::vector<Tag>& Tags() const { return tags_; }
  std::span<s7::S7DataItem> Items() { return items_; }
  // Items read per poll before the PDU is known (today's items plus ranges).
  size_t ItemCount() const { return items_.size() + ranges_.size(); }
  const std::vector<ByteRange>& Ranges() const { return ranges_; }

  // The batches for a PDU and batch limit, planned once and kept.
  Layout& LayoutFor(int pduLength, int batchLimit);
  // Resets results before a poll (no allocation).
  void Reset(Layout& layout);
  // Copies the range items' bytes into the range buffers after a read.
  void Gather(const Layout& layout);
  // The ranges the PLC refused (an item error on any of their items) in the
  // read just done, in range order.
  std::vector<size_t> RefusedRanges(const Layout& layout) const;
  // Reads the tags of these ranges one by one from now on, so one refused
  // tag costs only itself. Recompiles the plan: every layout and span handed
  // out before is gone.
  void Split(std::span<const size_t> ranges);

  // The tag's bytes, its failure text (empty on success) and the item to
  // show in a value log.
  std::span<const uint8_t> Bytes(const Tag& t) const;
  const std::string& Failure(const Layout& layout, size_t rangeTag, const Tag& t) const;
  const s7::S7DataItem& ItemOf(const Layout& layout, size_t rangeTag, const Tag& t) const;

 private:
  void compile();

  std::shared_ptr<const std::map<std::string, models::Tag>> source_;
  BlockOptions block_;
  std::set<const models::Tag*> unblocked_;  // range tags read alone since their range was refused
  std::vector<Tag> tags_;
  std::vector<s7::S7DataItem> items_;  // in request order
  // Per group its run of items_: the CounterTimer groups, then the Multi
  // groups (one run together), then the Refused ones.
  std::vector<ReadStep> groups_;
  std::vector<ByteRange> ranges_;
  std::vector<int64_t> rangeAt_;  // each range's first byte in bytes_
  std::vector<uint8_t> bytes_;
  std::map<std::pair<int, int>, Layout> layouts_;
};

}  // namespace plc_driver
