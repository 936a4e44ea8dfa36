// The error of shard storage: views that do not fit their shard, storage dimensions an element
// order cannot hold, and 32-bit overflow.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "txu_codegen/mid/layout/element_order.hpp"
#include "zelvor/error.hpp"

namespace txu_codegen::storage {

struct StorageError {
  struct WrongShard {
    bool operator==(const WrongShard&) const = default;
  };
  struct InvalidView {
    bool operator==(const InvalidView&) const = default;
  };
  struct MatrixRank {
    bool operator==(const MatrixRank&) const = default;
  };
  // The operand role (Left or Output).
  struct AmpBlock {
    mid::layout::AmpOrder role = mid::layout::AmpOrder::Left;
    bool operator==(const AmpBlock&) const = default;
  };
  struct BlockMajorBlock {
    mid::layout::BlockMajorOrder order;
    bool operator==(const BlockMajorBlock&) const = default;
  };
  struct Overflow {
    bool operator==(const Overflow&) const = default;
  };

  using Variant = std::variant<WrongShard, InvalidView, MatrixRank, AmpBlock, BlockMajorBlock, Overflow>;

  template <zelvor::CaseOf<Variant> Case>
  StorageError(Case error) : variant(std::move(error)) {}

  std::string message() const;

  friend bool operator==(const StorageError&, const StorageError&) = default;

  Variant variant;
};

void debug_format(std::string& out, const StorageError& error);

}  // namespace txu_codegen::storage
