// Base of the records that hold exactly one of several alternatives (enumerations with payloads):
// implicit conversion from any alternative, `is<A>()`, `get_if<A>()`, an exhaustive `visit` and
// equality.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "txu_codegen/internal/overloaded.hpp"

namespace txu_codegen::internal {

template <class... Alternatives>
struct VariantRecord {
  using Variant = std::variant<Alternatives...>;
  Variant value;

  VariantRecord() = default;
  template <class Alternative>
  requires std::is_constructible_v<Variant, Alternative&&> &&
      (!std::is_base_of_v<VariantRecord, std::remove_cvref_t<Alternative>>)VariantRecord(Alternative&& alternative)
      : value(std::forward<Alternative>(alternative)) {}

  template <class Alternative>
  bool is() const {
    return std::holds_alternative<Alternative>(value);
  }
  template <class Alternative>
  const Alternative* get_if() const {
    return std::get_if<Alternative>(&value);
  }
  template <class Alternative>
  Alternative* get_if() {
    return std::get_if<Alternative>(&value);
  }

  // Calls the one of `cases` that takes the held alternative; compiles only when every alternative
  // has a case. On a mutable record the cases may take their alternative by mutable reference.
  template <class... Cases>
  decltype(auto) visit(Cases&&... cases) const {
    return std::visit(Overloaded{std::forward<Cases>(cases)...}, value);
  }
  template <class... Cases>
  decltype(auto) visit(Cases&&... cases) {
    return std::visit(Overloaded{std::forward<Cases>(cases)...}, value);
  }

  friend bool operator==(const VariantRecord&, const VariantRecord&) = default;
};

}  // namespace txu_codegen::internal
