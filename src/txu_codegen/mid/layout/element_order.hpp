// The order of the elements inside every shard: row-major, block-major (matrix blocks made of
// 32-byte panels) or one of the operand orders of the tile matrix unit.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "txu_codegen/internal/hash.hpp"

namespace txu_codegen::mid::layout {

struct BlockMajorOrder {
  enum class Kind : std::uint8_t { Matrix, TransposedMatrix };
  Kind kind = Kind::Matrix;
  std::uint16_t row_block = 0;
  std::uint16_t column_block = 0;

  static constexpr BlockMajorOrder matrix(std::uint16_t row_block, std::uint16_t column_block) {
    return BlockMajorOrder{Kind::Matrix, row_block, column_block};
  }
  static constexpr BlockMajorOrder transposed_matrix(std::uint16_t row_block, std::uint16_t column_block) {
    return BlockMajorOrder{Kind::TransposedMatrix, row_block, column_block};
  }

  friend constexpr auto operator<=>(const BlockMajorOrder&, const BlockMajorOrder&) = default;
};

// `Matrix { row_block: 64, column_block: 16 }`.
void debug_format(std::string& out, const BlockMajorOrder& order);

// Operand orders of the tile matrix unit, in declared order.
enum class AmpOrder : std::uint8_t { Left, TransposedLeft, TransposedRight, Output, TransposedOutput };

void debug_format(std::string& out, AmpOrder order);

// RowMajor < BlockMajor < Amp; within a variant by its payload.
class ElementOrder {
 public:
  enum class Kind : std::uint8_t { RowMajor, BlockMajor, Amp };

  constexpr ElementOrder() = default;  // row-major
  static constexpr ElementOrder row_major() { return ElementOrder(); }
  static constexpr ElementOrder block_major(BlockMajorOrder order) {
    ElementOrder result;
    result.kind_ = Kind::BlockMajor;
    result.block_major_ = order;
    return result;
  }
  static constexpr ElementOrder amp(AmpOrder order) {
    ElementOrder result;
    result.kind_ = Kind::Amp;
    result.amp_ = order;
    return result;
  }

  constexpr Kind kind() const { return kind_; }
  constexpr bool is_row_major() const { return kind_ == Kind::RowMajor; }
  // The payload of a block-major order, else nothing.
  constexpr std::optional<BlockMajorOrder> as_block_major() const {
    return kind_ == Kind::BlockMajor ? std::optional(block_major_) : std::nullopt;
  }
  // The payload of an AMP order, else nothing.
  constexpr std::optional<AmpOrder> as_amp() const { return kind_ == Kind::Amp ? std::optional(amp_) : std::nullopt; }

  friend constexpr auto operator<=>(const ElementOrder&, const ElementOrder&) = default;

 private:
  // Payloads of the other variants stay at their defaults, so field-wise comparison is exact.
  Kind kind_ = Kind::RowMajor;
  BlockMajorOrder block_major_;
  AmpOrder amp_ = AmpOrder::Left;
};

// `RowMajor`, `BlockMajor(Matrix { row_block: 64, column_block: 16 })`, `Amp(Left)`.
void debug_format(std::string& out, const ElementOrder& order);

}  // namespace txu_codegen::mid::layout

template <>
struct std::hash<txu_codegen::mid::layout::BlockMajorOrder> {
  std::size_t operator()(const txu_codegen::mid::layout::BlockMajorOrder& o) const noexcept {
    return txu_codegen::internal::hash_values(static_cast<std::uint8_t>(o.kind), o.row_block, o.column_block);
  }
};

template <>
struct std::hash<txu_codegen::mid::layout::ElementOrder> {
  std::size_t operator()(const txu_codegen::mid::layout::ElementOrder& o) const noexcept {
    std::size_t seed = txu_codegen::internal::hash_values(static_cast<std::uint8_t>(o.kind()));
    if (auto block = o.as_block_major()) txu_codegen::internal::hash_combine(seed, *block);
    if (auto amp = o.as_amp()) txu_codegen::internal::hash_combine(seed, *amp);
    return seed;
  }
};
