// Messages, causes and debug forms of expansion errors.
#include "txu_codegen/low/expand/expansion_error.hpp"

#include <utility>

#include <fmt/core.h>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::low::expand {

namespace {

using E = ExpansionError;

// Each text overload gives the message for one case; message() reaches them through std::visit, so
// every alternative of Variant needs an overload here or the visit does not compile.
std::string text(const E::EmptyTileGroup&) { return "tile expansion requires a nonzero tile count"; }
std::string text(const E::UnknownValue& error) {
  // The value is printed through zelvor::debug_string, so MidValueId{12} reads as "value
  // MidValueId(12) does not exist".
  return fmt::format("value {} does not exist", zelvor::debug_string(error.value));
}
std::string text(const E::ResultArity&) { return "operation must have exactly one result"; }
std::string text(const E::InvalidOperatorPlan&) {
  return "operator plan is incompatible with its values or block dimensions";
}
std::string text(const E::InvalidConversionPlan&) { return "conversion plan is incompatible with its input or output"; }
std::string text(const E::InvalidRepeat&) {
  return "repeat structure is inconsistent with its inputs, arguments, yields, or results";
}
std::string text(const E::RepeatRequiresInPlace& error) {
  return fmt::format("repeat carried value {} cannot alias its body argument", error.index);
}
std::string text(const E::InvalidIteratedBlocks& error) {
  return fmt::format("repeat iterated input {} cannot be represented as equal contiguous blocks", error.index);
}
std::string text(const E::IdOverflow&) { return "too many logical shards or exchange phases"; }
// Layout and Storage put a fixed prefix before the wrapped error's own message, e.g. "invalid
// tensor layout: layout has an empty tile group"; the same inner text comes back again through
// source().
std::string text(const E::Layout& error) { return fmt::format("invalid tensor layout: {}", error.error.message()); }
std::string text(const E::Storage& error) {
  return fmt::format("invalid tensor storage view: {}", error.error.message());
}

// Cases without a payload append their bare name; cases with one go through zelvor::debug_tuple,
// which gives forms such as "RepeatRequiresInPlace(2)".
void debug_case(std::string& out, const E::EmptyTileGroup&) { out += "EmptyTileGroup"; }
void debug_case(std::string& out, const E::UnknownValue& error) {
  zelvor::debug_tuple(out, "UnknownValue", error.value);
}
void debug_case(std::string& out, const E::ResultArity&) { out += "ResultArity"; }
void debug_case(std::string& out, const E::InvalidOperatorPlan&) { out += "InvalidOperatorPlan"; }
void debug_case(std::string& out, const E::InvalidConversionPlan&) { out += "InvalidConversionPlan"; }
void debug_case(std::string& out, const E::InvalidRepeat&) { out += "InvalidRepeat"; }
void debug_case(std::string& out, const E::RepeatRequiresInPlace& error) {
  zelvor::debug_tuple(out, "RepeatRequiresInPlace", error.index);
}
void debug_case(std::string& out, const E::InvalidIteratedBlocks& error) {
  zelvor::debug_tuple(out, "InvalidIteratedBlocks", error.index);
}
void debug_case(std::string& out, const E::IdOverflow&) { out += "IdOverflow"; }
void debug_case(std::string& out, const E::Layout& error) { zelvor::debug_tuple(out, "Layout", error.error); }
void debug_case(std::string& out, const E::Storage& error) { zelvor::debug_tuple(out, "Storage", error.error); }

}  // namespace

std::string ExpansionError::message() const {
  // The generic lambda lets overload resolution pick the text overload for the alternative that is
  // active.
  return std::visit([](const auto& error) { return text(error); }, variant);
}

// Only Layout and Storage have a cause, which is wrapped with zelvor::Error::from so an error
// chain lists the outer message and then the inner one; every other case gives nullopt.
std::optional<zelvor::Error> ExpansionError::source() const {
  if (const auto* layout = std::get_if<Layout>(&variant)) return zelvor::Error::from(layout->error);
  if (const auto* storage = std::get_if<Storage>(&variant)) return zelvor::Error::from(storage->error);
  return std::nullopt;
}

void debug_format(std::string& out, const ExpansionError& error) {
  // Appends to out without clearing it, so callers can build a larger debug string around it.
  std::visit([&out](const auto& value) { debug_case(out, value); }, error.variant);
}

}  // namespace txu_codegen::low::expand
