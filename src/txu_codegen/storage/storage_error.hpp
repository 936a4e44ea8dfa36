// The error of shard storage: views that do not fit their shard, storage dimensions an element
// order cannot hold, and 32-bit overflow.
#pragma once

#include <cstdint>
#include <string>

#include "txu_codegen/mid/layout/element_order.hpp"

namespace txu_codegen::storage {

struct StorageError {
  enum class Kind : std::uint8_t { WrongShard, InvalidView, MatrixRank, AmpBlock, BlockMajorBlock, Overflow };

  Kind kind = Kind::InvalidView;
  mid::layout::AmpOrder role = mid::layout::AmpOrder::Left;  // AmpBlock: the operand role (Left or Output)
  mid::layout::BlockMajorOrder order;                        // BlockMajorBlock

  static StorageError wrong_shard() { return StorageError{Kind::WrongShard, {}, {}}; }
  static StorageError invalid_view() { return StorageError{Kind::InvalidView, {}, {}}; }
  static StorageError matrix_rank() { return StorageError{Kind::MatrixRank, {}, {}}; }
  static StorageError amp_block(mid::layout::AmpOrder role) { return StorageError{Kind::AmpBlock, role, {}}; }
  static StorageError block_major_block(mid::layout::BlockMajorOrder order) {
    return StorageError{Kind::BlockMajorBlock, {}, order};
  }
  static StorageError overflow() { return StorageError{Kind::Overflow, {}, {}}; }

  std::string message() const;

  friend bool operator==(const StorageError&, const StorageError&) = default;
};

void debug_format(std::string& out, const StorageError& error);

}  // namespace txu_codegen::storage
