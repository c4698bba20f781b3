/*
 * Checks that the buffer a poll fills is reused by later polls on the same thread without
 * leftovers, and that threads do not share it. A poll calls ForPoll with its expected field count,
 * then Add per good value, then Finish for the point.
 */
#include "plc_driver/point_buffer.h"

#include <gtest/gtest.h>

#include <thread>

namespace plc_driver {
namespace {

entity::Tag tagNamed(const std::string& id) {
  entity::Tag t;
  t.ID = id;
  t.Name = "a name long enough to live outside the string itself";
  return t;
}

std::vector<std::string> idsOf(const entity::Point& p) {
  std::vector<std::string> ids;
  for (const auto& f : p.Fields) ids.push_back(f.Tag.ID);
  return ids;
}

TEST(PointBuffer, APollGetsExactlyItsOwnFields) {
  // A thread of its own starts with an unused buffer, whatever other tests did on the main thread.
  std::thread([] {
    const entity::Field* storage = nullptr;
    {
      PointBuffer& b = PointBuffer::ForPoll(3);
      for (const char* id : {"a", "b", "c"}) b.Add(tagNamed(id), core::Value(1.0));
      EXPECT_EQ(idsOf(b.Finish()), (std::vector<std::string>{"a", "b", "c"}));
      // Kept to compare addresses after the next poll, never to read through.
      storage = b.Finish().Fields.data();
    }
    // A later poll with fewer good values: nothing of the first one is left.
    PointBuffer& b = PointBuffer::ForPoll(3);
    b.Add(tagNamed("c"), core::Value(int64_t(7)));
    entity::Point& p = b.Finish();
    ASSERT_EQ(idsOf(p), (std::vector<std::string>{"c"}));
    EXPECT_EQ(p.Fields[0].Value.get<int64_t>(), 7);
    EXPECT_EQ(p.Fields.data(), storage);  // the same storage serves every poll
    // More fields than before grow it.
    PointBuffer& more = PointBuffer::ForPoll(5);
    for (const char* id : {"v", "w", "x", "y", "z"}) more.Add(tagNamed(id), core::Value(2.0));
    EXPECT_EQ(idsOf(more.Finish()), (std::vector<std::string>{"v", "w", "x", "y", "z"}));
  }).join();
}

TEST(PointBuffer, EachThreadHasItsOwn) {
  // The other thread has ended by the comparison, so its pointer is compared but not dereferenced.
  PointBuffer* mine = &PointBuffer::ForPoll(1);
  PointBuffer* theirs = nullptr;
  std::thread([&] { theirs = &PointBuffer::ForPoll(1); }).join();
  EXPECT_NE(mine, theirs);
}

}  // namespace
}  // namespace plc_driver
