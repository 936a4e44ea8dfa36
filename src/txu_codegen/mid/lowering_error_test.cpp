/*
 * Checks the user messages of LoweringError. The table test pairs one instance of each of the
 * eleven alternatives with its expected text. For Storage the expected text is built from
 * StorageError's own message rather than written as a literal. The chain test turns a lowering
 * error into a zelvor::Error and expects a one-entry chain holding only the layout message, while
 * the wrapped LayoutError stays reachable through the variant.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "txu_codegen/mid/lowering_error.hpp"
#include "txu_codegen/testing/debug_print.hpp"
#include "txu_codegen/testing/plan_debug_print.hpp"
#include "zelvor/error.hpp"

namespace txu_codegen::mid {
namespace {

TEST(LoweringError, Messages) {
  struct Case {
    LoweringError error;
    std::string message;
  };
  std::vector<Case> const cases = {
      {LoweringError::InvalidImplementation{}, "selected operator implementation is invalid"},
      {LoweringError::PlanningThreads{"no threads"}, "cannot create planning worker pool: no threads"},
      {LoweringError::Layout{layout::LayoutError::DuplicateAxis{0}}, "axis 0 is tiled more than once"},
      {LoweringError::Storage{storage::StorageError::InvalidView{}},
       storage::StorageError(storage::StorageError::InvalidView{}).message()},
      {LoweringError::EmptyTileGroup{}, "mid-level lowering requires a nonzero tile count"},
      {LoweringError::MissingInputType{graph::ValueId{7}}, "no tensor type was supplied for graph input ValueId(7)"},
      {LoweringError::MissingShape{graph::ValueId{3}}, "graph has no stored shape for value ValueId(3)"},
      {LoweringError::NoCandidate{graph::OperationId{2}}, "operation OperationId(2) has no legal format candidate"},
      {LoweringError::InsufficientMemory{.operation = graph::OperationId{5}, .memory = {1, 2, 3, 4, 5}},
       "operation OperationId(5) has no candidate within tile SRAM (smallest rejected peak: standard 1 bytes plus 2 "
       "bytes package support, interleaved 3 bytes, simultaneous tensor total 4 bytes, contiguous-standard overflow 5 "
       "bytes)"},
      {LoweringError::UnsupportedGemmBatching{graph::OperationId{9}},
       "GEMM operation OperationId(9) has per-batch right operands; only weights broadcast across every batch "
       "dimension are currently supported"},
      {LoweringError::UnknownValue{graph::ValueId{11}}, "internal lowering error: value ValueId(11) is unavailable"},
  };
  // Each case is checked with its own EXPECT_EQ, so one wrong message does not hide the others.
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(LoweringError, ChainEndsAtTheLoweringError) {
  // This is a Layout wrapping the layout-level EmptyTileGroup, whose message differs from the
  // lowering EmptyTileGroup text.
  LoweringError const error = LoweringError::Layout{layout::LayoutError::EmptyTileGroup{}};
  zelvor::Error const dynamic = zelvor::Error::from(error);
  // The chain has a single entry: neither a lowering-level prefix nor a separate cause for the
  // layout error appears.
  EXPECT_EQ(dynamic.chain(), (std::vector<std::string>{"layout has an empty tile group"}));
  EXPECT_EQ(std::get<LoweringError::Layout>(error.variant).error, layout::LayoutError::EmptyTileGroup{});
}

}  // namespace
}  // namespace txu_codegen::mid
