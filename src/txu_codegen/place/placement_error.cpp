// Messages and debug forms of placement errors.
#include "txu_codegen/place/placement_error.hpp"

#include <fmt/core.h>

#include <ostream>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::place {
namespace {

using E = PlacementError;

// message() reaches these overloads through std::visit, so every case of the Variant needs one
// text overload and one debug_case overload, or the visit fails to compile.
std::string text(const E::Storage& error) { return error.error.message(); }
std::string text(const E::InvalidAlias& error) {
  // `shard` holds the out-of-range block value index, e.g. 7 gives "shard 7 refers to an invalid
  // alias".
  return fmt::format("shard {} refers to an invalid alias", error.shard);
}
std::string text(const E::IncompatibleAlias&) { return "alias group crosses tile or memory-class boundaries"; }
std::string text(const E::IteratedOverlap&) { return "repeat iterated placement constraints overlap incompatibly"; }
std::string text(const E::IteratedStride&) { return "repeat iterated block is smaller than its required allocation"; }
// The memory class appears in its debug form, e.g. "tile 0 has insufficient Txu21Standard SRAM for
// 0 bytes".
std::string text(const E::OutOfMemory& error) {
  return fmt::format("tile {} has insufficient {} SRAM for {} bytes", error.tile,
                     zelvor::debug_string(error.memory_class), error.bytes);
}
std::string text(const E::Overflow&) { return "placement arithmetic overflowed"; }

// Cases without fields print their bare name, single-field cases print as a tuple, and OutOfMemory
// prints as a struct.
void debug_case(std::string& out, const E::Storage& error) { zelvor::debug_tuple(out, "Storage", error.error); }
void debug_case(std::string& out, const E::InvalidAlias& error) {
  zelvor::debug_tuple(out, "InvalidAlias", error.shard);
}
void debug_case(std::string& out, const E::IncompatibleAlias&) { out += "IncompatibleAlias"; }
void debug_case(std::string& out, const E::IteratedOverlap&) { out += "IteratedOverlap"; }
void debug_case(std::string& out, const E::IteratedStride&) { out += "IteratedStride"; }
void debug_case(std::string& out, const E::OutOfMemory& error) {
  zelvor::DebugStruct(out, "OutOfMemory")
      .field("tile", error.tile)
      .field("class", error.memory_class)
      .field("bytes", error.bytes)
      .finish();
}
void debug_case(std::string& out, const E::Overflow&) { out += "Overflow"; }

}  // namespace

std::string PlacementError::message() const {
  return std::visit([](const auto& error) { return text(error); }, variant);
}

void debug_format(std::string& out, const PlacementError& error) {
  std::visit([&out](const auto& value) { debug_case(out, value); }, error.variant);
}

// Test frameworks such as GoogleTest look up PrintTo to print values, so failed comparisons show
// this debug form.
void PrintTo(const PlacementError& error, std::ostream* out) { *out << zelvor::debug_string(error); }

}  // namespace txu_codegen::place
