// lmnx::Optional: a value that may be absent. Reading the value of an empty Optional fails the
// inline check "hasValue()" (lmnx/Checks.h, kOptionalValueLine).
#pragma once

#include <optional>
#include <utility>

#include "lmnx/Assertion.h"
#include "lmnx/Checks.h"

namespace lmnx {

template <typename T>
class Optional {
 public:
  Optional() = default;
  Optional(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

  bool hasValue() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return hasValue(); }

  T& value() & {
    LMNX_CHECK_IN(hasValue(), checks::kOptionalHeader, checks::kOptionalValueLine, "");
    return *value_;
  }
  const T& value() const& {
    LMNX_CHECK_IN(hasValue(), checks::kOptionalHeader, checks::kOptionalValueLine, "");
    return *value_;
  }
  T&& value() && {
    LMNX_CHECK_IN(hasValue(), checks::kOptionalHeader, checks::kOptionalValueLine, "");
    return std::move(*value_);
  }

  void reset() noexcept { value_.reset(); }

 private:
  std::optional<T> value_;
};

}  // namespace lmnx
