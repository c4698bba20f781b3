/*
 * Value scales a raw reading linearly, rounds it and multiplies it, while Range decides what a
 * checked reading is replaced by. The Range overload without bounds converts them itself and hands
 * over to the one that takes them ready-made. There, a complete min/max pair settles the outcome
 * alone; otherwise the method may pick a condition evaluator.
 */
#include "sdk/convert/convert_tag.h"

namespace convert {

std::optional<Decimal> ToDecimal(const std::optional<double>& v) {
  if (!v) return std::nullopt;
  return Decimal::FromFloat64(*v);
}

Decimal Value(const entity::Tag& tagTemp, const Decimal& raw) {
  Decimal result = raw;
  if (tagTemp.TagValue) {
    const entity::TagValue& tv = *tagTemp.TagValue;
    auto minRaw = ToDecimal(tv.MinRaw);
    auto maxRaw = ToDecimal(tv.MaxRaw);
    auto minValue = ToDecimal(tv.MinValue);
    auto maxValue = ToDecimal(tv.MaxValue);
    Decimal clamped = raw;
    if (minRaw && clamped < *minRaw) clamped = *minRaw;
    if (maxRaw && clamped > *maxRaw) clamped = *maxRaw;
    // Equal raw bounds are kept out because Div fails on a zero divisor and ratio.value() relies
    // on its success. With raw 0..100 mapped to 0..10, a raw 150 gives 15; with only the raw
    // bounds set it is clamped to 100.
    if (minRaw && maxRaw && minValue && maxValue && *maxRaw != *minRaw) {
      // The unclamped raw value: readings outside the raw span extrapolate
      // and are left to the range rules.
      auto ratio = (raw - *minRaw).Div(*maxRaw - *minRaw);
      result = ratio.value() * (*maxValue - *minValue) + *minValue;
    } else {
      result = clamped;
    }
  }
  if (tagTemp.Fixed) result = result.Round(*tagTemp.Fixed);
  // The multiplier follows the rounding, so the result can have more places than Fixed: 2.26 with
  // Fixed 1 and Mod 0.25 becomes 2.3, then 0.575.
  if (auto mod = ToDecimal(tagTemp.Mod)) result = result * *mod;
  return result;
}

RangeResult Range(const std::optional<entity::Range>& tagRange, const std::optional<Decimal>& preVal,
                  const std::optional<Decimal>& raw) {
  if (!tagRange || !raw) return Range(tagRange, nullptr, preVal, raw);
  const RangeBounds bounds(*tagRange);
  return Range(tagRange, &bounds, preVal, raw);
}

RangeResult Range(const std::optional<entity::Range>& tagRange, const RangeBounds* bounds,
                  const std::optional<Decimal>& preVal, const std::optional<Decimal>& raw) {
  if (!raw) return {};
  const double value = raw->Float64();
  if (!tagRange || !bounds) return {value, std::nullopt, "", false};
  const entity::Range& r = *tagRange;
  const auto& minValue = bounds->minValue;
  const auto& maxValue = bounds->maxValue;
  if (minValue && maxValue) {
    // Plain bounds never touch the previous value: isSave stays false.
    if (*minValue <= *raw && *raw <= *maxValue) return {value, std::nullopt, "", false};
    if (r.Active == entity::kActiveFixed) return {r.FixedValue ? *r.FixedValue : value, std::nullopt, "", false};
    if (r.Active == entity::kActiveLatest) {
      if (preVal) return {preVal->Float64(), std::nullopt, "", false};
      return {};
    }
    if (r.Active == entity::kActiveDiscard) return {};
    if (r.Active == entity::kActiveBoundary) {
      // Dereferencing r.MinValue depends on bounds built from this same range: a converted bound
      // exists only where the configured one does.
      if (*raw < *minValue) return {*r.MinValue, std::nullopt, "", false};
      if (*raw > *maxValue) return {*r.MaxValue, std::nullopt, "", false};
    }
    return {value, std::nullopt, "", false};
  }
  // Reached when at least one plain bound is absent, NaN and infinite ones included.
  if (r.Method == entity::kRangeMethodValid) return conditions(r, *bounds, preVal, *raw);
  if (r.Method == entity::kRangeMethodInvalid) return invalidConditions(r, *bounds, preVal, *raw);
  return {value, std::nullopt, "", false};
}

}  // namespace convert
