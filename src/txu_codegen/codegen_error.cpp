// Construction and messages of tile code emitter errors.
#include "txu_codegen/codegen_error.hpp"

#include <utility>

#include <fmt/core.h>

#include "zelvor/debug_format.hpp"

namespace txu_codegen {

CodegenError CodegenError::from_exchange(txu_exchange::ExchangeError error) {
  CodegenError result;
  result.kind = Kind::Exchange;
  result.exchange = error;
  return result;
}

CodegenError CodegenError::operand(std::string_view rule) {
  return from_exchange(txu_exchange::ExchangeError::schedule(rule));
}

CodegenError CodegenError::invalid(std::string text) {
  CodegenError result;
  result.kind = Kind::Invalid;
  result.text = std::move(text);
  return result;
}

std::string CodegenError::message() const {
  switch (kind) {
    case Kind::Exchange:
      return fmt::format("exchange encoding failed: {}", exchange.message());
    case Kind::Invalid:
      return fmt::format("invalid tile program: {}", text);
  }
  return {};
}

std::optional<zelvor::Error> CodegenError::source() const {
  if (kind == Kind::Exchange) return zelvor::Error::from(exchange);
  return std::nullopt;
}

void debug_format(std::string& out, const CodegenError& error) {
  switch (error.kind) {
    case CodegenError::Kind::Exchange:
      zelvor::debug_tuple(out, "Exchange", error.exchange);
      return;
    case CodegenError::Kind::Invalid:
      zelvor::debug_tuple(out, "Invalid", error.text);
      return;
  }
}

}  // namespace txu_codegen
