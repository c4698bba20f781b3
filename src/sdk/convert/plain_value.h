#pragma once
// Numeric readings as publication converts them. A tag without scaling,
// rounding, multiplier or range rule publishes the nearest 64-bit float of
// the reading's exact decimal; PlainFloat64 gives that float straight from
// the reading, without building the decimal.
#include <optional>

#include "sdk/convert/decimal.h"
#include "sdk/core/value.h"
#include "sdk/entity/entity.h"

namespace convert {

// No TagValue, Fixed, Mod or Range: the reading is published as it is.
bool IsPlain(const entity::Tag& tag);

// Integers exactly, floats by the shortest digits of their own width;
// nullopt for NaN, infinities and every non-numeric kind.
std::optional<Decimal> DecimalOf(const core::Value& v);

// Equal to DecimalOf(v)->Float64() whenever DecimalOf(v) has a value, and
// nullopt where it has none. A float32 publishes the double nearest its
// shortest digits (0.1f -> 0.1), and -0.0 publishes as 0.
std::optional<double> PlainFloat64(const core::Value& v);

}  // namespace convert
