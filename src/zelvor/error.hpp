// Error conventions. Every module has its own error type, a plain value: a struct whose cases are
// aggregate structs declared inside it, one per failure, each holding exactly the fields its message
// needs and `bool operator==(const Case&) const = default;`. The error holds one of them in
// `std::variant<...> variant` and converts implicitly from each case, so a failure is written as
// `return std::unexpected(PlacementError::OutOfMemory{.tile = t, .memory_class = c, .bytes = n});`
// (designated initializers for cases of two or more fields) and tests build expected errors the same
// way; there are no factory functions. `message()` gives each case's exact text and `debug_format`
// its debug form, both by visiting the variant; a case that wraps a lower error keeps it whole and,
// where the error reports causes, `source()` returns it as a `zelvor::Error`. Callers ask for a case
// with `std::holds_alternative` / `std::get_if` on `variant`. Fallible functions return
// std::expected<T, E>. `zelvor::Error` is the program-level dynamic error value: a message with its
// chain of causes.
#pragma once

#include <concepts>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zelvor {

class Error;

// A module error: anything with a message, optionally with a source.
template <class E>
concept ErrorLike = requires(const E& error) {
  { error.message() } -> std::convertible_to<std::string>;
};

namespace error_detail {
template <class C, class Variant>
struct IsCaseOf : std::false_type {};
template <class C, class... Cases>
struct IsCaseOf<C, std::variant<Cases...>> : std::bool_constant<(std::same_as<C, Cases> || ...)> {};
}  // namespace error_detail

// `C` is one of the cases of a module error's variant: the constraint of the error's implicit
// conversion from its cases.
template <class C, class Variant>
concept CaseOf = error_detail::IsCaseOf<C, Variant>::value;

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // Converts a module error, following its sources (`std::optional<zelvor::Error> source()`).
  template <ErrorLike E>
  requires(!std::same_as<E, Error>) static Error from(const E& error) {
    if constexpr (requires {
                    { error.source() } -> std::convertible_to<std::optional<Error>>;
                  }) {
      std::optional<Error> source = error.source();
      if (source) return Error(std::string(error.message()), std::move(*source));
    }
    return Error(std::string(error.message()));
  }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // A new error with `message` outermost and this error as its cause.
  Error context(std::string message) const { return Error(std::move(message), *this); }

  // The messages from the outermost to the innermost cause.
  std::vector<std::string> chain() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// The text the program prints on failure: "Error: " and the outermost message; when there are
// causes, a blank line, "Caused by:" and each cause on its own line indented by four spaces,
// numbered "0: ", "1: ", ... when there are two or more. Ends with a newline.
std::string render_report(const Error& error);

// Converts a module error result into a dynamic one, adding a context line.
template <class T, ErrorLike E>
Result<T> with_context(std::expected<T, E> result, std::string_view context) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  if constexpr (std::same_as<E, Error>) {
    return std::unexpected(result.error().context(std::string(context)));
  } else {
    return std::unexpected(Error::from(result.error()).context(std::string(context)));
  }
}

}  // namespace zelvor
