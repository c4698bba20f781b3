// The two condition evaluators behind Range and the boundary substitutes.
#include "sdk/convert/convert_tag.h"

namespace convert {
namespace {

const Decimal kHundred(100);

// (x - previous) ÷ previous × 100; absent without a usable previous value.
std::optional<Decimal> rateOf(const Decimal& x, const std::optional<Decimal>& pre) {
  // A rate relative to zero is undefined, so a zero previous value counts as none.
  if (!pre || pre->IsZero()) return std::nullopt;
  // From 100 to 110 this gives 10 / 100 * 100 = 10, in percent like the bounds it is compared
  // with.
  return (x - *pre).Div(*pre).value() * kHundred;
}

// The quantity a condition tests; absent when the condition is skipped.
std::optional<Decimal> quantity(const entity::RangeCondition& c, const Decimal& x, const std::optional<Decimal>& pre) {
  if (c.Mode == entity::kConditionModeNumber) return x;
  if (c.Mode == entity::kConditionModeDelta) {
    if (!pre) return std::nullopt;
    return x - *pre;
  }
  // An unknown mode ends up absent too, so its condition is skipped.
  if (c.Mode == entity::kConditionModeRate) return rateOf(x, pre);
  return std::nullopt;
}

bool matches(const entity::RangeCondition& c, const RangeBounds::Condition& b, const Decimal& q) {
  // Both ends belong to a range, while greater and less are strict. A missing bound or an unknown
  // kind matches nothing.
  if (c.Condition == entity::kConditionRange) return b.minValue && b.maxValue && *b.minValue <= q && q <= *b.maxValue;
  if (c.Condition == entity::kConditionGreater) return b.value && q > *b.value;
  if (c.Condition == entity::kConditionLess) return b.value && q < *b.value;
  return false;
}

// A skipped condition counts as not satisfied. With only delta or rate conditions and no previous
// value, conditions() therefore treats the value as invalid, while invalidConditions() lets it
// pass.
bool satisfied(const entity::RangeCondition& c, const RangeBounds::Condition& b, const Decimal& x,
               const std::optional<Decimal>& pre) {
  auto q = quantity(c, x, pre);
  return q && matches(c, b, *q);
}

// previous × (1 + percent ÷ 100)
double rateStep(const Decimal& pre, const Decimal& percent) {
  // A previous value of 200 and 5 percent give 200 * 1.05 = 210.
  return (pre * (Decimal(1) + percent.Div(kHundred).value())).Float64();
}

// The substitute the default condition gives for an invalid value.
std::optional<double> boundary(const entity::RangeCondition& def, const RangeBounds::Condition& b, const Decimal& x,
                               const std::optional<Decimal>& pre, double value) {
  const bool range = def.Condition == entity::kConditionRange;
  const bool oneSided = def.Condition == entity::kConditionGreater || def.Condition == entity::kConditionLess;
  const auto& lo = b.minValue;
  const auto& hi = b.maxValue;
  const auto& bound = b.value;
  // Called once no condition has held, so with both bounds present the tested quantity lies
  // outside them. For a range of 0 to 100, 120 becomes 100 and -5 becomes 0.
  if (def.Mode == entity::kConditionModeNumber) {
    if (range && lo && hi) {
      if (x < *lo) return lo->Float64();
      if (x > *hi) return hi->Float64();
    } else if (oneSided && bound) {
      // Not compared again: the condition has already failed, and the bound itself is the
      // substitute even though the strict test excludes it.
      return bound->Float64();
    }
    return std::nullopt;
  }
  if (def.Mode == entity::kConditionModeDelta) {
    // Without a previous value there is nothing to step from, so the raw value stands.
    if (!pre) return value;
    // The limit is applied to the step, then added back: previous 50, range -10 to 10 and raw 75
    // give a delta of 25 and a substitute of 50 + 10 = 60.
    Decimal delta = x - *pre;
    if (range && lo && hi) {
      if (delta < *lo) return (*pre + *lo).Float64();
      if (delta > *hi) return (*pre + *hi).Float64();
    } else if (oneSided && bound) {
      return (*pre + *bound).Float64();
    }
    return std::nullopt;
  }
  if (def.Mode == entity::kConditionModeRate) {
    auto rate = rateOf(x, pre);
    // Covers a previous value of zero as well as a missing one.
    if (!rate) return value;
    if (range && lo && hi) {
      if (*rate < *lo) return rateStep(*pre, *lo);
      // Previous 200, upper bound 10 and raw 250: the rate of 25 is too high, so the substitute is
      // 200 * 1.1 = 220.
      if (*rate > *hi) return rateStep(*pre, *hi);
    } else if (oneSided && bound) {
      return rateStep(*pre, *bound);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// An invalid value is saved, its raw value kept when the range asks, with the
// fixed or the latest value as its substitute.
RangeResult invalidResult(const entity::Range& r, const std::optional<Decimal>& preVal, double value) {
  RangeResult res;
  res.isSave = true;
  if (r.InvalidAction == entity::kInvalidActionSave) res.rawValue = value;
  // A boundary action is not handled here: newValue keeps its default, and conditions() fills it
  // in afterwards.
  if (r.Active == entity::kActiveFixed) {
    res.newValue = r.FixedValue;
  } else if (r.Active == entity::kActiveLatest) {
    // With no previous value to fall back on, the raw one is used.
    res.newValue = preVal ? preVal->Float64() : value;
  }
  return res;
}

}  // namespace

RangeResult conditions(const std::optional<entity::Range>& tagRange, const std::optional<Decimal>& preVal,
                       const std::optional<Decimal>& raw) {
  // No raw value gives a default result; a value without a range passes unchanged.
  if (!raw) return {};
  if (!tagRange) return {raw->Float64(), std::nullopt, "", true};
  // The bounds are built for this one call; a caller that already holds a RangeBounds can use the
  // other overload.
  return conditions(*tagRange, RangeBounds(*tagRange), preVal, *raw);
}

// The conditions are alternatives: the first that holds accepts the value, and only when all fail
// is it invalid. One index serves both lists, so b must have been built from the same range.
RangeResult conditions(const entity::Range& r, const RangeBounds& b, const std::optional<Decimal>& preVal,
                       const Decimal& raw) {
  const double value = raw.Float64();
  if (r.Conditions.empty()) return {value, std::nullopt, "", true};
  size_t def = r.Conditions.size();  // none
  for (size_t i = 0; i < r.Conditions.size(); ++i) {
    const auto& c = r.Conditions[i];
    // If several conditions are marked as default, the last one supplies the boundary.
    if (c.DefaultCondition) def = i;
    if (satisfied(c, b.conditions[i], raw, preVal)) return {value, std::nullopt, "", true};
  }
  RangeResult res = invalidResult(r, preVal, value);
  // Without a default condition there is no boundary to take, and newValue stays as invalidResult
  // left it.
  if (r.Active == entity::kActiveBoundary && def < r.Conditions.size()) {
    res.newValue = boundary(r.Conditions[def], b.conditions[def], raw, preVal, value);
  }
  return res;
}

RangeResult invalidConditions(const std::optional<entity::Range>& tagRange, const std::optional<Decimal>& preVal,
                              const std::optional<Decimal>& raw) {
  if (!raw) return {};
  if (!tagRange) return {raw->Float64(), std::nullopt, "", true};
  return invalidConditions(*tagRange, RangeBounds(*tagRange), preVal, *raw);
}

// The reverse of conditions(): here a condition describes invalid values, so a value that meets
// none passes unchanged.
RangeResult invalidConditions(const entity::Range& r, const RangeBounds& b, const std::optional<Decimal>& preVal,
                              const Decimal& raw) {
  const double value = raw.Float64();
  if (r.Conditions.empty()) return {value, std::nullopt, "", true};
  const entity::RangeCondition* hit = nullptr;
  for (size_t i = 0; i < r.Conditions.size(); ++i) {
    if (satisfied(r.Conditions[i], b.conditions[i], raw, preVal)) {
      // The first match decides the reported type, so the order of the conditions matters where
      // they overlap.
      hit = &r.Conditions[i];
      break;
    }
  }
  if (!hit) return {value, std::nullopt, "", true};
  RangeResult res = invalidResult(r, preVal, value);
  res.invalidType = hit->InvalidType;
  return res;
}

}  // namespace convert
