/*
 * Refills one point per thread by overwriting its slots in place: used_ counts the fields set
 * since ForPoll, and those beyond it are stale until Finish cuts them off, so Finish must precede
 * any use.
 */
#include "plc_driver/point_buffer.h"

namespace plc_driver {

PointBuffer& PointBuffer::ForPoll(size_t tags) {
  thread_local PointBuffer buffer;
  buffer.used_ = 0;
  buffer.point_.Fields.reserve(tags);
  return buffer;
}

void PointBuffer::Add(const entity::Tag& tag, const core::Value& value) {
  auto& fields = point_.Fields;
  if (used_ < fields.size()) {
    fields[used_].Tag = tag;  // assignment reuses the strings' capacity
    fields[used_].Value = value;
  } else {
    fields.push_back(entity::Field{tag, value});
  }
  ++used_;
}

entity::Point& PointBuffer::Finish() {
  point_.Fields.resize(used_);
  return point_;
}

}  // namespace plc_driver
