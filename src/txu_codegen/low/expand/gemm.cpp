// Batched matrix-product split.
#include "txu_codegen/low/expand/gemm.hpp"
#include "zelvor/try.hpp"

#include <cassert>

namespace txu_codegen::low::expand::gemm {

namespace {

// Narrows the batch axes of `view` (all but its last two extents) to the last batch indices of
// `index`; single-element axes stay as they are.
bool narrow_batch_axes(graph::ShardView& view, const std::vector<std::uint32_t>& index, std::size_t n) {
  // c counts the batch axes, meaning all extents but the last two; a view with fewer than two
  // extents has none.
  const std::size_t c = view.extents.size() >= 2 ? view.extents.size() - 2 : 0;
  // A view with more batch axes than the output's n cannot be aligned, so it is rejected.
  if (n < c) return false;
  for (std::size_t j = 0; j < c; ++j) {
    auto& extent = view.extents[j];
    // An axis with a stored size of 1 is broadcast and left whole.
    if (extent.stored() == 1) continue;
    // Batch axes are right-aligned with the output; for example, with n=3 and c=1 the view's axis
    // 0 uses index[2].
    const std::uint32_t g = index[n - c + j];
    // g must fall inside [start, physical_end). The axis is then narrowed to the single element g,
    // with no padding.
    if (g < extent.start || g >= extent.physical_end) return false;
    extent.start = g;
    extent.logical_end = g + 1;
    extent.physical_end = g + 1;
  }
  return true;
}

}  // namespace

std::expected<void, ExpansionError> split_gemm_matrices(const graph::KernelRun& run, std::size_t depth,
                                                        std::vector<std::uint32_t>& index, std::size_t n,
                                                        std::vector<graph::KernelRun>& runs) {
  assert(index.size() >= n);
  // Recursion: while depth < n, the loop walks output batch axis depth. For example, batch extents
  // [0,2) and [0,3) with n=2 give six runs in the order (0,0),(0,1),(0,2),(1,0),(1,1),(1,2).
  if (depth < n) {
    if (depth >= run.output.extents.size()) return std::unexpected(ExpansionError::InvalidOperatorPlan{});
    const auto& extent = run.output.extents[depth];
    // A padded output batch axis is rejected, so only logical indices are emitted.
    if (extent.logical_end != extent.physical_end) return std::unexpected(ExpansionError::InvalidOperatorPlan{});
    for (std::uint32_t i = extent.start; i < extent.logical_end; ++i) {
      index[depth] = i;
      // Passes a failure from a deeper level upward; runs already appended stay in runs.
      ZELVOR_TRY(split_gemm_matrices(run, depth + 1, index, n, runs));
    }
    return {};
  }
  // Whole copy of the run, so each split shares its metadata and only the views change.
  graph::KernelRun matrix = run;
  if (!narrow_batch_axes(matrix.output, index, n)) return std::unexpected(ExpansionError::InvalidOperatorPlan{});
  for (auto& operand : matrix.operands) {
    for (auto& view : operand.views) {
      if (!narrow_batch_axes(view, index, n)) return std::unexpected(ExpansionError::InvalidOperatorPlan{});
    }
  }
  runs.push_back(std::move(matrix));
  return {};
}

}  // namespace txu_codegen::low::expand::gemm
