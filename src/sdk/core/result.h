/*
 * Holds either a value or the Error explaining its absence; the optional alone decides which.
 * Accessors that hand out the value go through check(), which throws std::logic_error on a failed
 * result, so callers test ok() first or use value_or.
 */
#pragma once
// Result<T>: a value or an Error, returned across module boundaries instead of
// throwing.
#include <optional>
#include <stdexcept>
#include <utility>

#include "sdk/core/error.h"

namespace core {

template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {     // NOLINT
    // A null Error would leave a failed result without a reason, so one is supplied; ok() is false
    // either way.
    if (!err_) err_ = New("nil error used as a failed result");
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

  T& value() & {
    check();
    return *value_;
  }
  const T& value() const& {
    check();
    return *value_;
  }
  T&& value() && {
    check();
    return std::move(*value_);
  }
  T* operator->() {
    check();
    return &*value_;
  }
  const T* operator->() const {
    check();
    return &*value_;
  }
  T& operator*() & {
    check();
    return *value_;
  }
  const T& operator*() const& {
    check();
    return *value_;
  }
  T value_or(T other) const { return ok() ? *value_ : std::move(other); }

 private:
  void check() const {
    if (!value_) throw std::logic_error("Result has no value: " + err_.Message());
  }
  std::optional<T> value_;
  Error err_;
};

}  // namespace core
