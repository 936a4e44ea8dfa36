// The debug form in which errors and diagnostics print values: `ValueId(7)`, `Some(3)`, `None`,
// `[a, b]`, `Matrix { row_block: 64, column_block: 16 }`, quoted strings, floats in shortest
// round-trip form ("1.0", "0.125", "1e20").
//
// A type opts in with a function `void debug_format(std::string& out, const T& value)` in its own
// namespace (found by argument-dependent lookup), usually written with `DebugTuple`/`DebugStruct`.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <ranges>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

namespace zelvor {

void debug_write_string(std::string& out, std::string_view text);
void debug_write_f64(std::string& out, double value);
void debug_write_f32(std::string& out, float value);

template <class T>
void write_debug(std::string& out, const T& value);

namespace debug_detail {

// Tested first in write_debug, so a type's own debug_format wins over every built-in form,
// containers and strings included.
template <class T>
concept HasAdlDebugFormat = requires(std::string& out, const T& value) {
  debug_format(out, value);
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsPairOrTuple : std::false_type {};
template <class A, class B>
struct IsPairOrTuple<std::pair<A, B>> : std::true_type {};
template <class... A>
struct IsPairOrTuple<std::tuple<A...>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

}  // namespace debug_detail

template <class T>
void write_debug(std::string& out, const T& value) {
  if constexpr (debug_detail::HasAdlDebugFormat<T>) {
    debug_format(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    // The char is quoted but not escaped, so a newline prints raw between the quotes.
    out += '\'';
    out += value;
    out += '\'';
  } else if constexpr (std::integral<T>) {
    fmt::format_to(std::back_inserter(out), "{}", value);
  } else if constexpr (std::is_same_v<T, double>) {
    debug_write_f64(out, value);
  } else if constexpr (std::is_same_v<T, float>) {
    debug_write_f32(out, value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    debug_write_string(out, std::string_view(value));
  } else if constexpr (debug_detail::IsOptional<T>::value) {
    if (value.has_value()) {
      out += "Some(";
      write_debug(out, *value);
      out += ')';
    } else {
      out += "None";
    }
  } else if constexpr (debug_detail::IsPairOrTuple<T>::value) {
    out += '(';
    // The comma fold writes a separator before every item but the first; an empty tuple prints ().
    std::apply(
        [&out](const auto&... items) {
          bool first = true;
          ((out += first ? "" : ", ", first = false, write_debug(out, items)), ...);
        },
        value);
    out += ')';
  } else if constexpr (debug_detail::IsMap<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value) {
      if (!first) out += ", ";
      first = false;
      write_debug(out, key);
      out += ": ";
      write_debug(out, item);
    }
    out += '}';
  } else if constexpr (std::ranges::input_range<T>) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      write_debug(out, item);
    }
    out += ']';
  } else {
    // The condition depends on T, so it fires only when a type with no matching branch is actually
    // formatted.
    static_assert(sizeof(T) == 0, "no debug form for this type: define debug_format(std::string&, const T&)");
  }
}

template <class T>
std::string debug_string(const T& value) {
  std::string out;
  write_debug(out, value);
  return out;
}

// `Name(a, b)`; with no fields just `Name`.
template <class... Fields>
void debug_tuple(std::string& out, std::string_view name, const Fields&... fields) {
  out += name;
  if constexpr (sizeof...(Fields) > 0) {
    out += '(';
    bool first = true;
    ((out += first ? "" : ", ", first = false, write_debug(out, fields)), ...);
    out += ')';
  }
}

// `Name { a: 1, b: 2 }`; with no fields just `Name`.
class DebugStruct {
 public:
  // Writes the name at once and keeps a reference to `out`, which must outlive the builder.
  DebugStruct(std::string& out, std::string_view name) : out_(out) { out_ += name; }

  template <class T>
  DebugStruct& field(std::string_view name, const T& value) {
    // The first field opens with " { ", later ones with ", ".
    out_ += any_ ? ", " : " { ";
    any_ = true;
    out_ += name;
    out_ += ": ";
    write_debug(out_, value);
    return *this;
  }

  // Must be called after the last field: without it a struct with fields has no closing " }".
  void finish() {
    if (any_) out_ += " }";
  }

 private:
  std::string& out_;
  bool any_ = false;
};

// Formats a value in its debug form through fmt: fmt::format("{}", zelvor::debug(value)).
template <class T>
struct Debug {
  // Only a reference: the wrapper must be formatted while `value` is alive, as inside the
  // fmt::format call it is passed to.
  const T& value;
};

template <class T>
Debug<T> debug(const T& value) {
  return Debug<T>{value};
}

}  // namespace zelvor

template <class T>
struct fmt::formatter<zelvor::Debug<T>> {
  // Takes no format specification and consumes nothing of the spec.
  constexpr auto parse(fmt::format_parse_context& context) { return context.begin(); }
  template <class Context>
  auto format(const zelvor::Debug<T>& wrapped, Context& context) const {
    std::string text;
    // Builds the whole text in a local string, then writes it to fmt's output.
    zelvor::write_debug(text, wrapped.value);
    return fmt::format_to(context.out(), "{}", text);
  }
};
