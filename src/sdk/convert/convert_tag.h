#pragma once
// Turns a raw numeric reading into the published engineering value (scaling,
// rounding, multiplier) and applies the tag's range rules. Pure functions.
#include <optional>
#include <string>

#include "sdk/convert/decimal.h"
#include "sdk/convert/range_bounds.h"
#include "sdk/entity/entity.h"

namespace convert {

// What publication does with one checked value.
struct RangeResult {
  std::optional<double> newValue;  // published as the tag's value
  std::optional<double> rawValue;  // published under the tag's "__invalid" key
  std::string invalidType;         // published under "__invalid__type" when not empty
  bool isSave = false;             // newValue becomes the tag's previous value
};

// Scaling (raw outside the raw bounds extrapolates), then rounding to Fixed
// places, then the Mod multiplier.
Decimal Value(const entity::Tag& tagTemp, const Decimal& raw);

// Plain bounds when both are set, else the method's conditions.
RangeResult Range(const std::optional<entity::Range>& tagRange, const std::optional<Decimal>& preVal,
                  const std::optional<Decimal>& raw);
// The same with the range's bounds already converted; `bounds` must have been
// built from `tagRange` (it is ignored when there is no range).
RangeResult Range(const std::optional<entity::Range>& tagRange, const RangeBounds* bounds,
                  const std::optional<Decimal>& preVal, const std::optional<Decimal>& raw);

// Method "valid": the conditions list valid values (invalidType stays empty).
RangeResult conditions(const std::optional<entity::Range>& tagRange, const std::optional<Decimal>& preVal,
                       const std::optional<Decimal>& raw);
// Method "invalid": the conditions list invalid values.
RangeResult invalidConditions(const std::optional<entity::Range>& tagRange, const std::optional<Decimal>& preVal,
                              const std::optional<Decimal>& raw);
// The evaluators on a present range with its converted bounds.
RangeResult conditions(const entity::Range& r, const RangeBounds& b, const std::optional<Decimal>& preVal,
                       const Decimal& raw);
RangeResult invalidConditions(const entity::Range& r, const RangeBounds& b, const std::optional<Decimal>& preVal,
                              const Decimal& raw);

// A configured bound as a decimal; NaN and infinities count as absent, since
// no exact decimal exists for them.
std::optional<Decimal> ToDecimal(const std::optional<double>& v);

}  // namespace convert
