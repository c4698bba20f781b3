#pragma once
// A range's configured bounds as decimals. Converting a bound costs more than
// comparing with it, and the bounds change only with the configuration, so
// publication keeps one RangeBounds per tag and rebuilds it when the tag's
// range no longer has the bounds it was built from.
#include <cstdint>
#include <optional>
#include <vector>

#include "sdk/convert/decimal.h"
#include "sdk/entity/entity.h"

namespace convert {

class RangeBounds {
 public:
  struct Condition {
    std::optional<Decimal> minValue;
    std::optional<Decimal> maxValue;
    std::optional<Decimal> value;
  };

  explicit RangeBounds(const entity::Range& r);

  // Whether `r` holds exactly the bounds (bit for bit, in the same conditions)
  // that these were converted from.
  bool BuiltFrom(const entity::Range& r) const;

  std::optional<Decimal> minValue;
  std::optional<Decimal> maxValue;
  std::vector<Condition> conditions;  // in the order of the range's conditions

 private:
  std::vector<uint64_t> source_;  // every bound: a presence word, then its bits
};

}  // namespace convert
