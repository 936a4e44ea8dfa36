// Layout conversion by mapped views: the work one call of `build_mapped_views` collects before it
// emits it in a fixed order.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "txu_codegen/low/expand/copies.hpp"
#include "txu_codegen/low/expand/tile_graph_builder.hpp"

namespace txu_codegen::low::expand::conversion {

struct MaterializationBatch {
  std::vector<copies::PendingCopy> before_copies;                       // local copies into staging buffers
  std::vector<copies::PendingCopy> after_copies;                        // local copies straight into destinations
  std::vector<std::pair<std::uint16_t, graph::KernelRun>> kernel_runs;  // rearrangements of staged destinations
  std::array<TransferMap, 2> exchanges;                                 // by CopyOrder: Logical first, Physical second
};

}  // namespace txu_codegen::low::expand::conversion
