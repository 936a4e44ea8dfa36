// Error propagation for `std::expected` results: ZELVOR_TRY returns a failed result's error from the
// enclosing function, ZELVOR_TRY_ASSIGN also binds a successful result's value; `lift` turns a
// module error result into a `zelvor::Result` keeping the module error's chain of causes.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

#include "zelvor/error.hpp"

namespace zelvor {

// A module error result as a program-level result; a `zelvor::Result` passes through unchanged.
template <class T, class E>
Result<T> lift(std::expected<T, E> result) {
  if constexpr (std::is_same_v<E, Error>) {
    return result;
  } else {
    if (!result) return std::unexpected(Error::from(result.error()));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
}

}  // namespace zelvor

#define ZELVOR_TRY_CONCAT_INNER(a, b) a##b
#define ZELVOR_TRY_CONCAT(a, b) ZELVOR_TRY_CONCAT_INNER(a, b)

// Evaluates `expression` (a std::expected) and, when it failed, returns its error from the enclosing
// function, which must return a std::expected whose error type can be made from it.
#define ZELVOR_TRY(expression) ZELVOR_TRY_IMPL(ZELVOR_TRY_CONCAT(zelvor_try_, __COUNTER__), expression)
#define ZELVOR_TRY_IMPL(result, expression)                                              \
  do {                                                                                   \
    auto&& result = (expression);                                                        \
    if (!result) return std::unexpected(std::forward<decltype(result)>(result).error()); \
  } while (false)

// Evaluates `expression` (a std::expected with a value), returns its error when it failed, and
// otherwise declares or assigns `target` from its value: ZELVOR_TRY_ASSIGN(auto rows, encode(...));
// The value is moved out when `expression` is a temporary and copied when it names a variable.
// It expands to several statements: use it where a declaration may stand, not as the body of an
// unbraced `if`.
#define ZELVOR_TRY_ASSIGN(target, expression) \
  ZELVOR_TRY_ASSIGN_IMPL(ZELVOR_TRY_CONCAT(zelvor_try_, __COUNTER__), target, expression)
#define ZELVOR_TRY_ASSIGN_IMPL(result, target, expression)                             \
  auto&& result = (expression);                                                        \
  if (!result) return std::unexpected(std::forward<decltype(result)>(result).error()); \
  target = *std::forward<decltype(result)>(result)
