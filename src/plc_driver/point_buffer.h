#pragma once

#include <cstddef>

#include "sdk/entity/entity.h"

namespace plc_driver {

// The data point a poll fills, kept by the worker thread from one poll to the
// next. Its fields keep their storage, and their tags' strings their
// capacity, so a warm poll allocates nothing for them: with thousands of tags
// a fresh point is megabytes per poll, which the allocator would map and
// unmap every time.
class PointBuffer {
 public:
  // The worker thread's buffer, emptied for a poll of up to `tags` fields.
  static PointBuffer& ForPoll(size_t tags);

  void Add(const entity::Tag& tag, const core::Value& value);
  // The point with exactly the fields added since ForPoll.
  entity::Point& Finish();

 private:
  entity::Point point_;
  size_t used_ = 0;
};

}  // namespace plc_driver
