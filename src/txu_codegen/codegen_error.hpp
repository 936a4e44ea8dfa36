// CodegenError: the tile code emitter's error, either an operand the instruction words cannot
// encode (an exchange schedule error naming the operand) or an invalid tile program.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "txu_exchange/error.hpp"
#include "zelvor/error.hpp"

namespace txu_codegen {

struct CodegenError {
  // An operand out of its encodable range is the exchange schedule error with the operand's rule.
  struct Exchange {
    txu_exchange::ExchangeError error;
    bool operator==(const Exchange&) const = default;
  };
  struct Invalid {
    std::string text;
    bool operator==(const Invalid&) const = default;
  };

  using Variant = std::variant<Exchange, Invalid>;

  template <zelvor::CaseOf<Variant> Case>
  CodegenError(Case error) : variant(std::move(error)) {}

  std::string message() const;
  std::optional<zelvor::Error> source() const;

  friend bool operator==(const CodegenError&, const CodegenError&) = default;

  Variant variant;
};

void debug_format(std::string& out, const CodegenError& error);

}  // namespace txu_codegen
