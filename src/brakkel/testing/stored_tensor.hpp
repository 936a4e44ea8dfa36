// Hand-built stored tensors for tests of packing and output checks: row-major shards of rank-2
// tensors with padding, described by the same members the package's tensor descriptions have.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brakkel/diagnostic/shard_elements.hpp"
#include "txu_codegen/graph/ids.hpp"
#include "txu_codegen/graph/tensor_shape.hpp"
#include "txu_codegen/mid/layout/precision.hpp"
#include "txu_codegen/mid/layout/shard_extent.hpp"
#include "zelvor/error.hpp"

namespace brakkel::testing {

struct StoredShard {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::vector<txu_codegen::mid::layout::ShardExtent> extents;  // rank 2, stored row-major with padding
};

struct StoredTensor {
  std::optional<std::string> binding;
  txu_codegen::graph::TensorShape shape;
  txu_codegen::graph::ValueId value;
  txu_codegen::mid::layout::Precision precision;
  std::vector<StoredShard> shards;
};

// A rank-2 shard holding rows [r0, r1) and columns [c0, c1), stored with `pad_rows` and
// `pad_columns` padding positions.
StoredShard row_major_shard(std::uint16_t tile, std::uint32_t address, std::uint32_t r0, std::uint32_t r1,
                            std::uint32_t c0, std::uint32_t c1, std::uint32_t pad_rows = 0,
                            std::uint32_t pad_columns = 0);

// The shard's bytes: rows * stored columns * element size.
std::uint64_t shard_bytes(const StoredTensor& tensor, const StoredShard& shard);

// The (logical index, byte offset) pairs of a row-major shard's logical region.
zelvor::Result<std::vector<diagnostic::ShardElement>> row_major_elements(const StoredTensor& tensor,
                                                                         const StoredShard& shard);

}  // namespace brakkel::testing
