// The two condition evaluators behind Range and the boundary substitutes.
#include "sdk/convert/convert_tag.h"

namespace convert {
namespace {

const Decimal kHundred(100);

// (x - previous) ÷ previous × 100; absent without a usable previous value.
std::optional<Decimal> rateOf(const Decimal& x, const std::optional<Decimal>& pre) {
  if (!pre || pre->IsZero()) return std::nullopt;
  return (x - *pre).Div(*pre).value() * kHundred;
}

// The quantity a condition tests; absent when the condition is skipped.
std::optional<Decimal> quantity(const entity::RangeCondition& c, const Decimal& x, const std::optional<Decimal>& pre) {
  if (c.Mode == entity::kConditionModeNumber) return x;
  if (c.Mode == entity::kConditionModeDelta) {
    if (!pre) return std::nullopt;
    return x - *pre;
  }
  if (c.Mode == entity::kConditionModeRate) return rateOf(x, pre);
  return std::nullopt;
}

bool matches(const entity::RangeCondition& c, const Decimal& q) {
  if (c.Condition == entity::kConditionRange) {
    auto lo = ToDecimal(c.MinValue);
    auto hi = ToDecimal(c.MaxValue);
    return lo && hi && *lo <= q && q <= *hi;
  }
  if (c.Condition == entity::kConditionGreater) {
    auto v = ToDecimal(c.Value);
    return v && q > *v;
  }
  if (c.Condition == entity::kConditionLess) {
    auto v = ToDecimal(c.Value);
    return v && q < *v;
  }
  return false;
}

bool satisfied(const entity::RangeCondition& c, const Decimal& x, const std::optional<Decimal>& pre) {
  auto q = quantity(c, x, pre);
  return q && matches(c, *q);
}

// previous × (1 + percent ÷ 100)
double rateStep(const Decimal& pre, const Decimal& percent) {
  return (pre * (Decimal(1) + percent.Div(kHundred).value())).Float64();
}

// The substitute the default condition gives for an invalid value.
std::optional<double> boundary(const entity::RangeCondition& def, const Decimal& x, const std::optional<Decimal>& pre,
                               double value) {
  const bool range = def.Condition == entity::kConditionRange;
  const bool oneSided = def.Condition == entity::kConditionGreater || def.Condition == entity::kConditionLess;
  auto lo = ToDecimal(def.MinValue);
  auto hi = ToDecimal(def.MaxValue);
  auto bound = ToDecimal(def.Value);
  if (def.Mode == entity::kConditionModeNumber) {
    if (range && lo && hi) {
      if (x < *lo) return lo->Float64();
      if (x > *hi) return hi->Float64();
    } else if (oneSided && bound) {
      return bound->Float64();
    }
    return std::nullopt;
  }
  if (def.Mode == entity::kConditionModeDelta) {
    if (!pre) return value;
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
    if (!rate) return value;
    if (range && lo && hi) {
      if (*rate < *lo) return rateStep(*pre, *lo);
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
  if (r.Active == entity::kActiveFixed) {
    res.newValue = r.FixedValue;
  } else if (r.Active == entity::kActiveLatest) {
    res.newValue = preVal ? preVal->Float64() : value;
  }
  return res;
}

}  // namespace

RangeResult conditions(const std::optional<entity::Range>& tagRange, const std::optional<Decimal>& preVal,
                       const std::optional<Decimal>& raw) {
  if (!raw) return {};
  const double value = raw->Float64();
  if (!tagRange || tagRange->Conditions.empty()) return {value, std::nullopt, "", true};
  const entity::Range& r = *tagRange;
  const entity::RangeCondition* def = nullptr;
  for (const auto& c : r.Conditions) {
    if (c.DefaultCondition) def = &c;
    if (satisfied(c, *raw, preVal)) return {value, std::nullopt, "", true};
  }
  RangeResult res = invalidResult(r, preVal, value);
  if (r.Active == entity::kActiveBoundary && def) res.newValue = boundary(*def, *raw, preVal, value);
  return res;
}

RangeResult invalidConditions(const std::optional<entity::Range>& tagRange, const std::optional<Decimal>& preVal,
                              const std::optional<Decimal>& raw) {
  if (!raw) return {};
  const double value = raw->Float64();
  if (!tagRange || tagRange->Conditions.empty()) return {value, std::nullopt, "", true};
  const entity::Range& r = *tagRange;
  const entity::RangeCondition* hit = nullptr;
  for (const auto& c : r.Conditions) {
    if (satisfied(c, *raw, preVal)) {
      hit = &c;
      break;
    }
  }
  if (!hit) return {value, std::nullopt, "", true};
  RangeResult res = invalidResult(r, preVal, value);
  res.invalidType = hit->InvalidType;
  return res;
}

}  // namespace convert
