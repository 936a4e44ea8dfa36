// Messages and debug forms of storage errors.
#include "txu_codegen/storage/storage_error.hpp"

#include <fmt/core.h>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::storage {

std::string StorageError::message() const {
  switch (kind) {
    case Kind::WrongShard:
      return "view does not refer to the supplied shard";
    case Kind::InvalidView:
      return "view extents are not a valid subset of the shard";
    case Kind::MatrixRank:
      return "matrix storage requires a tensor of rank at least two";
    case Kind::AmpBlock:
      return fmt::format("AMP {} storage dimensions are incompatible with its block shape", zelvor::debug(role));
    case Kind::BlockMajorBlock:
      return fmt::format("block-major {} storage dimensions are incompatible with its block shape",
                         zelvor::debug(order));
    case Kind::Overflow:
      return "tensor storage size overflowed";
  }
  return {};
}

void debug_format(std::string& out, const StorageError& error) {
  switch (error.kind) {
    case StorageError::Kind::WrongShard:
      out += "WrongShard";
      return;
    case StorageError::Kind::InvalidView:
      out += "InvalidView";
      return;
    case StorageError::Kind::MatrixRank:
      out += "MatrixRank";
      return;
    case StorageError::Kind::AmpBlock:
      zelvor::DebugStruct(out, "AmpBlock").field("role", error.role).finish();
      return;
    case StorageError::Kind::BlockMajorBlock:
      zelvor::DebugStruct(out, "BlockMajorBlock").field("order", error.order).finish();
      return;
    case StorageError::Kind::Overflow:
      out += "Overflow";
      return;
  }
}

}  // namespace txu_codegen::storage
