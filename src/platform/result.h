#pragma once

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

#include "platform/error.h"

namespace platform {

// A value or the error that prevented it. Failures cross module boundaries only as these.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(!ok()); return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace platform

// Passing a failure up in one line. TRY_STATUS(expr): when the Status or Result `expr` failed, the enclosing
// function returns its error. TRY_ASSIGN(declaration, expr): declares with the value of the Result `expr`, or
// returns its error; `TRY_ASSIGN(auto file, path());`.
#define TRY_STATUS(expr)                                 \
  do {                                                   \
    if (auto try_status_ = (expr); !try_status_.ok())    \
      return try_status_.error();                        \
  } while (false)

#define TRY_ASSIGN(declaration, expr) TRY_ASSIGN_AT_(TRY_JOIN_(try_result_, __LINE__), declaration, expr)
#define TRY_ASSIGN_AT_(result, declaration, expr) \
  auto result = (expr);                           \
  if (!result.ok()) return result.error();        \
  declaration = std::move(result).value()
#define TRY_JOIN_(a, b) TRY_JOIN_2_(a, b)
#define TRY_JOIN_2_(a, b) a##b
