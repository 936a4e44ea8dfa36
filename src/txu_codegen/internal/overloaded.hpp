// An overload set of callables, for visits with one case per alternative: a visit over a variant
// fails to compile when an alternative has no case. Write no unconstrained `auto` case; a case for
// several alternatives names them with `OneOf`: `[](const OneOf<Add, Gelu> auto&) { ... }`.
#pragma once

#include <concepts>

namespace txu_codegen::internal {

template <class... Cases>
struct Overloaded : Cases... {
  using Cases::operator()...;
};

// `T` is one of `Alternatives`.
template <class T, class... Alternatives>
concept OneOf = (std::same_as<T, Alternatives> || ...);

}  // namespace txu_codegen::internal
