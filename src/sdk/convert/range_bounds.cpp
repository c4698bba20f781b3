/*
 * Converts a range's bounds to decimals and records the source doubles as a flat list of words, so
 * BuiltFrom can tell whether a range still has the same bounds. Only the bounds and condition
 * values are recorded; a change to Active, Method or FixedValue does not show here, and Range
 * reads those from the range itself.
 */
#include "sdk/convert/range_bounds.h"

#include <bit>

#include "sdk/convert/convert_tag.h"

namespace convert {
namespace {

// Bits rather than values: NaN bounds must compare equal to themselves, and
// 0.0 and -0.0 are different configurations as far as the cache knows.
void appendSource(std::vector<uint64_t>& out, const std::optional<double>& v) {
  // The presence word separates an absent bound (0, 0) from a configured 0.0 (1, 0).
  out.push_back(v.has_value());
  out.push_back(v ? std::bit_cast<uint64_t>(*v) : 0);
}

std::vector<uint64_t> sourceOf(const entity::Range& r) {
  std::vector<uint64_t> out;
  out.reserve(4 + 6 * r.Conditions.size());
  appendSource(out, r.MinValue);
  appendSource(out, r.MaxValue);
  for (const auto& c : r.Conditions) {
    appendSource(out, c.MinValue);
    appendSource(out, c.MaxValue);
    appendSource(out, c.Value);
  }
  return out;
}

// Must visit the bounds in the same order as sourceOf. The size check comes first because it keeps
// src[i + 1] within the list; one condition means 10 words.
bool sameSource(const std::vector<uint64_t>& src, const entity::Range& r) {
  if (src.size() != 4 + 6 * r.Conditions.size()) return false;
  size_t i = 0;
  auto same = [&](const std::optional<double>& v) {
    bool ok = src[i] == uint64_t(v.has_value()) && src[i + 1] == (v ? std::bit_cast<uint64_t>(*v) : 0);
    i += 2;
    return ok;
  };
  if (!same(r.MinValue) || !same(r.MaxValue)) return false;
  for (const auto& c : r.Conditions) {
    if (!same(c.MinValue) || !same(c.MaxValue) || !same(c.Value)) return false;
  }
  return true;
}

}  // namespace

RangeBounds::RangeBounds(const entity::Range& r)
    : minValue(ToDecimal(r.MinValue)), maxValue(ToDecimal(r.MaxValue)), source_(sourceOf(r)) {
  conditions.reserve(r.Conditions.size());
  for (const auto& c : r.Conditions) {
    conditions.push_back({ToDecimal(c.MinValue), ToDecimal(c.MaxValue), ToDecimal(c.Value)});
  }
}

bool RangeBounds::BuiltFrom(const entity::Range& r) const { return sameSource(source_, r); }

}  // namespace convert
