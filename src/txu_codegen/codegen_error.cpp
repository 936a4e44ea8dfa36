// Messages, causes and debug forms of tile code emitter errors.
#include "txu_codegen/codegen_error.hpp"

#include <fmt/core.h>

#include "zelvor/debug_format.hpp"

namespace txu_codegen {

namespace {

using E = CodegenError;

std::string text(const E::Exchange& error) {
  return fmt::format("exchange encoding failed: {}", error.error.message());
}
std::string text(const E::Invalid& error) { return fmt::format("invalid tile program: {}", error.text); }

void debug_case(std::string& out, const E::Exchange& error) { zelvor::debug_tuple(out, "Exchange", error.error); }
void debug_case(std::string& out, const E::Invalid& error) { zelvor::debug_tuple(out, "Invalid", error.text); }

}  // namespace

// Dispatches on the held alternative to the matching text overload above, so each new alternative
// needs its own text overload for this to compile.
std::string CodegenError::message() const {
  return std::visit([](const auto& error) { return text(error); }, variant);
}

// Only an exchange failure has an underlying cause, wrapped from its inner exchange error; an
// invalid program reports none.
std::optional<zelvor::Error> CodegenError::source() const {
  if (const auto* exchange = std::get_if<Exchange>(&variant)) return zelvor::Error::from(exchange->error);
  return std::nullopt;
}

// Writes the held alternative through debug_tuple with its name and its one field.
void debug_format(std::string& out, const CodegenError& error) {
  std::visit([&out](const auto& value) { debug_case(out, value); }, error.variant);
}

}  // namespace txu_codegen
