// Messages and debug forms of storage errors.
#include "txu_codegen/storage/storage_error.hpp"

#include <fmt/core.h>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::storage {

namespace {

using E = StorageError;

// Each error case has its own text overload; message's std::visit picks the one for the active
// alternative.
std::string text(const E::WrongShard&) { return "view does not refer to the supplied shard"; }
std::string text(const E::InvalidView&) { return "view extents are not a valid subset of the shard"; }
std::string text(const E::MatrixRank&) { return "matrix storage requires a tensor of rank at least two"; }
// The payload cases embed their debug form, giving for example "block-major Matrix { row_block:
// 64, column_block: 16 } storage dimensions are incompatible with its block shape".
std::string text(const E::AmpBlock& error) {
  return fmt::format("AMP {} storage dimensions are incompatible with its block shape", zelvor::debug(error.role));
}
std::string text(const E::BlockMajorBlock& error) {
  return fmt::format("block-major {} storage dimensions are incompatible with its block shape",
                     zelvor::debug(error.order));
}
std::string text(const E::Overflow&) { return "tensor storage size overflowed"; }

// Payload-free cases print their bare name; the two payload cases print as a struct with one
// field.
void debug_case(std::string& out, const E::WrongShard&) { out += "WrongShard"; }
void debug_case(std::string& out, const E::InvalidView&) { out += "InvalidView"; }
void debug_case(std::string& out, const E::MatrixRank&) { out += "MatrixRank"; }
void debug_case(std::string& out, const E::AmpBlock& error) {
  zelvor::DebugStruct(out, "AmpBlock").field("role", error.role).finish();
}
void debug_case(std::string& out, const E::BlockMajorBlock& error) {
  zelvor::DebugStruct(out, "BlockMajorBlock").field("order", error.order).finish();
}
void debug_case(std::string& out, const E::Overflow&) { out += "Overflow"; }

}  // namespace

// An alternative with no text overload fails to compile here rather than at run time.
std::string StorageError::message() const {
  return std::visit([](const auto& error) { return text(error); }, variant);
}

// Appends the debug form of the active case to out, dispatched the same way as message.
void debug_format(std::string& out, const StorageError& error) {
  std::visit([&out](const auto& value) { debug_case(out, value); }, error.variant);
}

}  // namespace txu_codegen::storage
