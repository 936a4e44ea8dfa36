// How a layout conversion moves the bytes of one destination block value: the span order of its
// exchanges, the bytes to clear first, and an optional row-major staging buffer with the
// rearrangement kernel that turns it into the destination.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "txu_codegen/low/graph/block_value.hpp"
#include "txu_codegen/mid/operator/kernel_spec.hpp"
#include "txu_codegen/storage/byte_span.hpp"

namespace txu_codegen::low::copy {

// The `ordered` flag of the exchanges a conversion creates. Logical: pair bytes by the span-order
// rule of the transfer's element orders. Physical: always in physical span order.
enum class CopyOrder : std::uint8_t { Logical = 0, Physical = 1 };

struct CopyStaging {
  graph::BlockValue value;                // the row-major staging block to create
  mid::operators::TileKernelSpec kernel;  // Rearrange from the staging layout to the destination's
};

struct CopyPlan {
  std::vector<storage::ByteSpan> clears;  // destination bytes to zero before any copy
  std::optional<CopyStaging> staging;
};

}  // namespace txu_codegen::low::copy
