// Messages and debug forms of kernel materialization errors.
#include "txu_codegen/tile/kernel_materialization_error.hpp"

#include <fmt/core.h>

#include <ostream>
#include <utility>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::tile {
namespace {

using E = KernelMaterializationError;

// Abi and Storage reuse the wrapped error's own message, while the other cases build their text
// from their fields; for example, FragmentedView with shard index 4 and 2 spans reads "kernel
// operand view of shard 4 has 2 physical byte spans".
std::string text(const E::Abi& error) { return error.error.message(); }
std::string text(const E::Storage& error) { return error.error.message(); }
std::string text(const E::UnplacedShard& error) {
  return fmt::format("shard {} has no assigned address", error.shard.index);
}
std::string text(const E::FragmentedView& error) {
  return fmt::format("kernel operand view of shard {} has {} physical byte spans", error.shard.index, error.spans);
}
std::string text(const E::AddressOverflow&) { return "placed kernel address overflowed"; }

// Each case writes its name followed by its payload through the zelvor debug helpers;
// AddressOverflow has no fields, so only its name is appended.
void debug_case(std::string& out, const E::Abi& error) { zelvor::debug_tuple(out, "Abi", error.error); }
void debug_case(std::string& out, const E::Storage& error) { zelvor::debug_tuple(out, "Storage", error.error); }
void debug_case(std::string& out, const E::UnplacedShard& error) {
  zelvor::debug_tuple(out, "UnplacedShard", error.shard);
}
void debug_case(std::string& out, const E::FragmentedView& error) {
  zelvor::DebugStruct(out, "FragmentedView").field("shard", error.shard).field("spans", error.spans).finish();
}
void debug_case(std::string& out, const E::AddressOverflow&) { out += "AddressOverflow"; }

}  // namespace

// std::visit chooses the text overload that matches the active alternative, so every alternative
// in Variant needs a text overload or this fails to compile.
std::string KernelMaterializationError::message() const {
  return std::visit([](const auto& error) { return text(error); }, variant);
}

void debug_format(std::string& out, const KernelMaterializationError& error) {
  // Dispatches the same way as message, using the debug_case overloads.
  std::visit([&out](const auto& value) { debug_case(out, value); }, error.variant);
}

// Routes test-framework printing through the debug form, so failures show the case name and its
// fields instead of raw bytes.
void PrintTo(const KernelMaterializationError& error, std::ostream* out) { *out << zelvor::debug_string(error); }

}  // namespace txu_codegen::tile
