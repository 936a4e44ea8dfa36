// CodegenError: the tile code emitter's error, either an operand the instruction words cannot
// encode (an exchange schedule error naming the operand) or an invalid tile program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "txu_exchange/error.hpp"
#include "zelvor/error.hpp"

namespace txu_codegen {

struct CodegenError {
  enum class Kind : std::uint8_t { Exchange, Invalid };

  Kind kind = Kind::Invalid;
  txu_exchange::ExchangeError exchange;  // Exchange
  std::string text;                      // Invalid

  static CodegenError from_exchange(txu_exchange::ExchangeError error);
  // An operand out of its encodable range: the exchange schedule error with the operand's rule.
  static CodegenError operand(std::string_view rule);
  static CodegenError invalid(std::string text);

  std::string message() const;
  std::optional<zelvor::Error> source() const;

  friend bool operator==(const CodegenError&, const CodegenError&) = default;
};

void debug_format(std::string& out, const CodegenError& error);

}  // namespace txu_codegen
