// The per-matrix split of batched matrix-product kernel runs: one run per batch index of the
// output view, every view narrowed to that index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "txu_codegen/low/expand/expansion_error.hpp"
#include "txu_codegen/low/graph/kernel_run.hpp"

namespace txu_codegen::low::expand::gemm {

// Enumerates the batch indices of the output view's first `n` axes from `depth` on (row-major,
// the last batch axis fastest) and appends one run per index to `runs`, each sharing `run`'s
// metadata. `index` holds n entries. Operand batch axes align with the output's last batch axes;
// single-element batch axes are broadcast. InvalidOperatorPlan for a padded output batch axis, an
// operand with more batch axes than the output, or an index outside an operand's batch extent.
std::expected<void, ExpansionError> split_gemm_matrices(const graph::KernelRun& run, std::size_t depth,
                                                        std::vector<std::uint32_t>& index, std::size_t n,
                                                        std::vector<graph::KernelRun>& runs);

}  // namespace txu_codegen::low::expand::gemm
