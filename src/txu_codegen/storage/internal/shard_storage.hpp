// The storage arrangement of one shard: the element offset of every shard position in its order,
// checked, and a fast unchecked form for shards whose storage has been validated as a whole.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "txu_codegen/mid/layout/shard_extent.hpp"
#include "txu_codegen/mid/layout/tensor_format.hpp"
#include "txu_codegen/storage/storage_error.hpp"

namespace txu_codegen::storage::internal {

class ShardStorage {
 public:
  ShardStorage(const mid::layout::TensorFormat& format, std::span<const mid::layout::ShardExtent> shard);

  const mid::layout::ElementOrder& order() const { return order_; }
  std::uint32_t group() const { return precision_.group_elements(); }
  std::uint32_t element_size() const { return precision_.element_size(); }
  // Stored positions per dimension (physical_end - start of the shard).
  const std::vector<std::uint32_t>& sizes() const { return sizes_; }

  // The element offset of a shard position, every requirement and product checked.
  std::expected<std::uint32_t, StorageError> element_offset(std::span<const std::uint32_t> position) const;

  // The stored bytes, after checking that the order can hold the shard (by the offset of its
  // first element, which any walk computes first); Overflow when they do not fit in 32 bits.
  // Once this succeeds, every position's offset fits in 32 bits and `fast_offset` may be used.
  std::expected<std::uint64_t, StorageError> validated_bytes() const;

  // The element offset of a position inside a validated shard (see validated_bytes).
  std::uint64_t fast_offset(std::span<const std::uint32_t> position) const;

 private:
  enum class Form : std::uint8_t {
    RowMajor,
    Matrix,
    TransposedMatrix,
    Left,
    TransposedLeft,
    TransposedRight,
    Output,
    TransposedOutput,
  };

  mid::layout::ElementOrder order_;
  mid::layout::Precision precision_;
  std::vector<std::uint32_t> sizes_;
  Form form_ = Form::RowMajor;
  std::uint64_t row_block_ = 0;
  std::uint64_t column_block_ = 0;
};

}  // namespace txu_codegen::storage::internal
