/*
 * Checks the buffers a publication borrows from its thread, and the field list kept in them. A
 * ScratchLease hands out a Scratch that comes back emptied but with its memory, so the next lease
 * on that thread writes into the same blocks. Memory that goes unneeded for long enough is given
 * back. The tests observe this through data pointers and capacities, which is why the order and
 * scope of the leases matter.
 */
#include "sdk/runtime/publication/scratch.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace runtime {
namespace {

TEST(ScratchLease, ThreadBuffersAreReusedAndNeverShared) {
  const std::string message(300000, 'x');
  const char* first = nullptr;
  {
    ScratchLease s;
    s->json = message;
    first = s->json.data();
    ScratchLease inner;  // a publication inside a publication
    // The outer lease is still held, so the inner one must get another Scratch; sharing it would
    // overwrite a message still being built.
    EXPECT_NE(&*inner, &*s);
    EXPECT_TRUE(inner->json.empty());
  }
  {
    ScratchLease s;
    EXPECT_TRUE(s->json.empty());  // emptied, but the block is kept
    EXPECT_GE(s->json.capacity(), message.size());
    s->json = message;
    // The same address shows that the kept block was written again, not freed and replaced by one
    // of equal size.
    EXPECT_EQ(s->json.data(), first);
    EXPECT_EQ(s->Payload(s->json), core::Bytes(message.begin(), message.end()));
  }
  const Scratch* mine = nullptr;
  {
    ScratchLease s;
    mine = &*s;
  }
  // The address in mine is only compared, never followed, as its lease has already ended.
  std::thread([&] {
    ScratchLease s;
    EXPECT_NE(&*s, mine);
  }).join();
}

TEST(ScratchLease, AnOddHugeMessageIsNotKeptForEver) {
  // A new thread starts with its own buffers, so sizes left by other tests do not count here.
  std::thread([] {
    {
      ScratchLease s;
      // 8 MiB each, eight times the 1 MiB limit checked at the end.
      s->text.assign(8 << 20, 'x');
      s->payload.assign(8 << 20, 1);
    }
    // Small messages afterwards: the huge blocks go once a window of leases
    // has passed without needing them; a buffer in steady use keeps its size.
    size_t kept = 0;
    for (int i = 0; i < 600; ++i) {
      ScratchLease s;
      s->json.assign(200000, 'y');
      s->text.assign(100, 'y');
      s->payload.assign(100, 1);
      kept = s->json.capacity();
    }
    ScratchLease s;
    EXPECT_LT(s->text.capacity(), size_t(1) << 20);
    EXPECT_LT(s->payload.capacity(), size_t(1) << 20);
    EXPECT_GE(s->json.capacity(), 200000u);
    EXPECT_EQ(s->json.capacity(), kept);
  }).join();
}

std::vector<std::pair<std::string, double>> listed(FieldList& f) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& e : f.Sorted()) out.emplace_back(std::string(e.Key), e.Value.get<double>());
  return out;
}

TEST(FieldList, SortedGivesKeysInOrderWithTheLastValueOfEach) {
  using Fields = std::vector<std::pair<std::string, double>>;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> added;  // key, suffix
    Fields want;
  };
  // Byte order as a std::map keeps it: "a0" sorts before "a__invalid", so a
  // suffixed key does not simply follow its tag.
  const std::vector<Case> cases = {
      {"in order", {{"a", ""}, {"b", ""}, {"c", ""}}, {{"a", 0}, {"b", 1}, {"c", 2}}},
      {"reversed", {{"c", ""}, {"b", ""}, {"a", ""}}, {{"a", 2}, {"b", 1}, {"c", 0}}},
      {"suffix after a longer id", {{"a", ""}, {"a", "__invalid"}, {"a0", ""}}, {{"a", 0}, {"a0", 2}, {"a__invalid", 1}}},
      {"later value wins", {{"b", ""}, {"a", ""}, {"b", ""}}, {{"a", 1}, {"b", 2}}},
      {"repeated in a row", {{"a", ""}, {"a", ""}, {"a", ""}, {"b", ""}}, {{"a", 2}, {"b", 3}}},
      {"composed key equals an id", {{"x", "__invalid"}, {"x__invalid", ""}}, {{"x__invalid", 1}}},
      {"bytes above ASCII sort last", {{"\xe4\xb8\xad", ""}, {"z", ""}}, {{"z", 1}, {"\xe4\xb8\xad", 0}}},
  };
  for (const auto& c : cases) {
    FieldList f;
    // The value is the position of the Add, so the result tells which one won: b added at 0 and 2
    // must come out as 2.
    for (size_t i = 0; i < c.added.size(); ++i) {
      const auto& [key, suffix] = c.added[i];
      // An empty suffix takes the overload for plain keys; the other joins key and suffix, which
      // may equal a plain key, as x with __invalid does.
      if (suffix.empty()) {
        f.Add(key, core::Value(double(i)));
      } else {
        f.Add(key, suffix, core::Value(double(i)));
      }
    }
    EXPECT_EQ(listed(f), c.want) << c.name;
  }
}

TEST(FieldList, ClearKeepsStorageForTheNextMessage) {
  FieldList f;
  const std::string ids[] = {"t0", "t1", "t2"};
  for (const auto& id : ids) f.Add(id, "__invalid__type", core::Value(1.0));
  // The pointer and capacity are taken after sorting and before Clear, to be compared with those
  // of the next message.
  const char* firstKey = f.Sorted().front().Key.data();
  const size_t capacity = f.Capacity();
  f.Clear();
  EXPECT_TRUE(f.Empty());
  EXPECT_EQ(f.Capacity(), capacity);
  f.Add("u", "__invalid", core::Value(2.0));  // the first composed key's storage again
  EXPECT_EQ(f.Sorted().front().Key, "u__invalid");
  EXPECT_EQ(f.Sorted().front().Key.data(), firstKey);
}

TEST(ScratchLease, FieldsOfALargePointAreKeptOnlyWhileNeeded) {
  std::thread([] {
    std::vector<std::string> ids;
    for (int i = 0; i < 5000; ++i) ids.push_back("t" + std::to_string(i));
    size_t large = 0;
    {
      ScratchLease s;
      for (const auto& id : ids) s->fields.Add(id, core::Value(1.0));
      large = s->fields.Capacity();
    }
    {
      ScratchLease s;
      EXPECT_TRUE(s->fields.Empty());  // nothing of the last point is left
      EXPECT_EQ(s->fields.Capacity(), large);
    }
    // Leases of 20 fields after one of 5000: the capacity must shrink below 100 but not below the
    // 20 in steady use.
    for (int i = 0; i < 600; ++i) {
      ScratchLease s;
      for (int k = 0; k < 20; ++k) s->fields.Add(ids[static_cast<size_t>(k)], core::Value(1.0));
    }
    ScratchLease s;
    EXPECT_LT(s->fields.Capacity(), 100u);
    EXPECT_GE(s->fields.Capacity(), 20u);
  }).join();
}

}  // namespace
}  // namespace runtime
