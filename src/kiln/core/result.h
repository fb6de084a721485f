#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "kiln/core/error.h"

namespace kiln {

// A value or an error. Functions without a value return Error directly (empty on success).
template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, Error>, "use Error for value-less results");

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {  // NOLINT(google-explicit-constructor)
    assert(std::get<1>(v_) && "a Result error must not be empty");
  }
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, T> &&
                                              !std::is_same_v<std::decay_t<U>, Error>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  // Success is read with ok() only: Error converts to true on failure, so a Result converting to true
  // on success would read the other way round beside it.
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const = delete;

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    static const Error none;
    return ok() ? none : std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

}  // namespace kiln

// Early-return helpers for the common shapes.
#define KILN_TRY(expr)                         \
  do {                                         \
    if (::kiln::Error kiln_err_ = (expr)) {    \
      return kiln_err_;                        \
    }                                          \
  } while (0)
