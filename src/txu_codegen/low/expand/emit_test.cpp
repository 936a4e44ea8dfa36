// Kernel runs and exchange phases entering the builder: run formation, metadata interning, the
// per-matrix split of batched products, and the merge rule of exchange phases.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "txu_codegen/low/expand/gemm.hpp"
#include "txu_codegen/low/expand/tile_graph_builder.hpp"
#include "txu_codegen/low/testing/tile_graph_builders.hpp"
#include "zelvor/log.hpp"

namespace txu_codegen::low::expand {
namespace {

using graph::BlockOperation;
using graph::BlockRegion;
using graph::BlockValueId;
using graph::KernelOperand;
using graph::KernelRun;
using graph::LogicalExchange;
using graph::ShardView;
using graph::WorkProvenance;
using graph::WorkReason;
using mid::layout::AmpOrder;
using mid::layout::ElementOrder;
using mid::layout::Precision;
using mid::layout::ShardExtent;
using mid::operators::TileKernelSpec;
using testing::add_row_major;
using testing::extent;
using testing::whole_view;
namespace k = mid::operators::tile_kernel;

// All GEMM runs in this file share one spec, so the runs built from a single `gemm_run` call carry
// equal metadata.
const k::Gemm gemm_spec{Precision::f16(), {}, {}, {}, 32, 64};

// The operation is set only when given. The nullopt cases rely on that, since phases without an
// operation never merge.
WorkProvenance provenance(std::optional<std::uint32_t> operation, std::uint32_t value,
                          WorkReason reason = WorkReason::OperatorInputs) {
  WorkProvenance p;
  if (operation) p.operation = txu_codegen::graph::OperationId{*operation};
  p.value = mid::MidValueId{value};
  p.reason = reason;
  return p;
}

// The empty operand is rejected by `kernel_run` itself, before requirements or a run are created.
TEST(KernelRunFormation, OperandWithoutViewsIsAnInvalidPlan) {
  TileGraphBuilder builder(1, 0);
  const BlockValueId out = add_row_major(builder, {8});
  auto run = builder.kernel_run({}, k::Gelu{}, {KernelOperand{}}, whole_view(builder, out));
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), ExpansionError::InvalidOperatorPlan{});
}

// Kernel and cast provenance differ only in reason, yet they give separate metadata records, so
// the reason is part of the compared record.
TEST(KernelRunFormation, EqualMetadataIsSharedAndTheFirstRecordKept) {
  TileGraphBuilder builder(2, 0);
  const BlockValueId in = add_row_major(builder, {8});
  const BlockValueId out = add_row_major(builder, {8});
  const auto operands = std::vector<KernelOperand>{KernelOperand{{whole_view(builder, in)}}};
  BlockRegion region;
  const WorkProvenance kernel = provenance(3, 1, WorkReason::OperatorKernel);
  const WorkProvenance cast = provenance(3, 1, WorkReason::PrecisionCast);
  for (const WorkProvenance& p : {kernel, kernel, cast, kernel}) {
    auto run = builder.kernel_run(p, k::Gelu{}, operands, whole_view(builder, out));
    ASSERT_TRUE(run.has_value());
    ASSERT_TRUE(builder.append_kernel(region, 1, std::move(*run)).has_value());
  }
  ASSERT_EQ(builder.kernel_runs.size(), 4u);
  ASSERT_EQ(builder.metadata.size(), 2u);
  EXPECT_EQ(builder.kernel_runs[0].metadata, builder.metadata[0]);
  EXPECT_EQ(builder.kernel_runs[1].metadata, builder.metadata[0]);
  EXPECT_EQ(builder.kernel_runs[2].metadata, builder.metadata[1]);
  EXPECT_EQ(builder.kernel_runs[3].metadata, builder.metadata[0]);
  EXPECT_EQ(builder.kernel_runs[2].provenance().reason, WorkReason::PrecisionCast);
  // Sharing metadata never merges runs: four runs give four region entries on tile 1, indexed 0 to
  // 3.
  EXPECT_EQ(region, (BlockRegion{BlockOperation::Kernel{1, 0}, BlockOperation::Kernel{1, 1},
                                 BlockOperation::Kernel{1, 2}, BlockOperation::Kernel{1, 3}}));
  // Requirements come from the block values' formats.
  EXPECT_EQ(builder.kernel_runs[0].requirements().accesses.size(), 1u);
  EXPECT_EQ(builder.kernel_runs[0].requirements().alignment, 8u);
}

// Blocks on two tiles for the merge cases: pairs (source on tile 0, destination on tile 1) and two
// blocks on tile 2 for unrelated copies.
struct MergeFixture {
  TileGraphBuilder builder{3, 0};
  BlockValueId a0 = add_row_major(builder, {16}, 0);
  BlockValueId a1 = add_row_major(builder, {16}, 1);
  BlockValueId b0 = add_row_major(builder, {16}, 0);
  BlockValueId b1 = add_row_major(builder, {16}, 1);
  BlockValueId c2 = add_row_major(builder, {16}, 2);
  BlockValueId d2 = add_row_major(builder, {16}, 2);
  BlockRegion region;

  // The result is one unordered transfer of one whole block to another whole block.
  std::vector<LogicalExchange> transfer(BlockValueId from, BlockValueId to) const {
    return {LogicalExchange{whole_view(builder, from), {whole_view(builder, to)}, false}};
  }
  // The copy goes straight into the copy table and the region, bypassing the append functions, so
  // each test controls exactly what sits between two exchange phases.
  void copy(BlockValueId from, BlockValueId to, std::uint16_t tile) {
    builder.local_copies.push_back(graph::LocalCopy{from, 0, to, 0, 32, copy::CopyPattern::Contiguous{}});
    region.push_back(BlockOperation::LocalCopy{
        tile, graph::LocalCopyId{static_cast<std::uint32_t>(builder.local_copies.size() - 1)}});
  }
  void append(std::vector<LogicalExchange> transfers, const WorkProvenance& p) {
    ASSERT_TRUE(builder.append_exchange_phase(std::move(transfers), p, region).has_value());
  }
};

// The copy on tile 2 touches neither transfer's storage, so the second transfer joins phase 0 and
// the region holds only the first exchange and the copy.
TEST(ExchangePhaseMerge, IndependentTransfersOfOneOperationShareAPhase) {
  MergeFixture f;
  // Debug events are captured so that the consolidation message and its fields can be checked
  // below.
  zelvor::log::Capture capture("debug");
  f.append(f.transfer(f.a0, f.a1), provenance(5, 1));
  f.copy(f.c2, f.d2, 2);
  f.append(f.transfer(f.b0, f.b1), provenance(5, 2));
  ASSERT_EQ(f.builder.exchange_phases.size(), 1u);
  EXPECT_EQ(f.builder.exchange_phases[0].transfers.size(), 2u);
  // The two transfers' values are 1 and 2, so the merged provenance keeps operation 5 and resets
  // the rest.
  EXPECT_EQ(f.builder.exchange_phases[0].provenance,
            (WorkProvenance{txu_codegen::graph::OperationId{5}, std::nullopt, WorkReason::OperatorInputs}));
  EXPECT_EQ(f.region.size(), 2u);
  bool consolidated = false;
  for (const auto& event : capture.events()) {
    if (event.message == "consolidated independent exchange transfers") {
      consolidated = true;
      EXPECT_EQ(event.target, "txu_codegen::low::expand::emit");
      EXPECT_EQ(event.field("phase"), "0");
    }
  }
  EXPECT_TRUE(consolidated);

  // Equal provenance stays as it was.
  MergeFixture same;
  same.append(same.transfer(same.a0, same.a1), provenance(5, 1));
  same.append(same.transfer(same.b0, same.b1), provenance(5, 1));
  EXPECT_EQ(same.builder.exchange_phases[0].provenance, provenance(5, 1));
}

// Each case appends a0 to a1, then whatever the case puts between, then a second transfer. Every
// case must open phase 1 and end the region with its exchange.
TEST(ExchangePhaseMerge, CasesThatStartANewPhase) {
  struct Case {
    const char* name;
    void (*between)(MergeFixture&);
    std::optional<std::uint32_t> first_operation;
    std::optional<std::uint32_t> second_operation;
    bool reuse_block;  // the second transfer sends the block the first one received
  };
  const Case cases[] = {
      {"a kernel between",
       [](MergeFixture& f) {
         // A bare kernel entry is enough to block, because the walk refuses any kernel without
         // looking at the run it names.
         f.region.push_back(BlockOperation::Kernel{2, 0});
       },
       5, 5, false},
      {"a copy writing a transferred block", [](MergeFixture& f) { f.copy(f.c2, f.b1, 1); }, 5, 5, false},
      {"a copy reading a block sharing storage with a transferred one",
       [](MergeFixture& f) {
         // The alias's storage root is `b0`, so a copy reading it blocks the merge of the transfer
         // from `b0`.
         const BlockValueId alias =
             testing::add_block(f.builder, f.builder.value(f.b0).tensor, f.builder.value(f.b0).extents, 0,
                                graph::BlockOrigin::shared_storage(f.b0));
         f.copy(alias, f.c2, 0);
       },
       5, 5, false},
      {"different source operations", [](MergeFixture&) {}, 5, 6, false},
      {"no source operation", [](MergeFixture&) {}, std::nullopt, std::nullopt, false},
      {"blocks shared with the phase", [](MergeFixture&) {}, 5, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MergeFixture f;
    f.append(f.transfer(f.a0, f.a1), provenance(c.first_operation, 1));
    c.between(f);
    // With `reuse_block`, the second transfer sends `a1`, which the first phase received, so the
    // two phases share a root.
    f.append(c.reuse_block ? f.transfer(f.a1, f.b0) : f.transfer(f.b0, f.b1), provenance(c.second_operation, 2));
    EXPECT_EQ(f.builder.exchange_phases.size(), 2u);
    EXPECT_EQ(f.region.back(), BlockOperation(BlockOperation::Exchange{graph::ExchangePhaseId{1}}));
  }
}

TEST(ExchangePhaseMerge, EmptyListsAndTransferMaps) {
  MergeFixture f;
  f.append({}, provenance(5, 1));
  EXPECT_TRUE(f.builder.exchange_phases.empty());
  EXPECT_TRUE(f.region.empty());

  const ShardView d1 = whole_view(f.builder, f.a1);
  const ShardView d2 = whole_view(f.builder, f.b1);
  // The unordered list names `d2` twice, and the phase must hold it only once, after `d1`.
  TransferMap unordered{{whole_view(f.builder, f.a0), {d2, d1, d2}}};
  TransferMap ordered{{whole_view(f.builder, f.b0), {d1}}};
  ASSERT_TRUE(f.builder.append_mixed_phase(unordered, ordered, provenance(5, 1), f.region).has_value());
  ASSERT_EQ(f.builder.exchange_phases.size(), 1u);
  const auto& transfers = f.builder.exchange_phases[0].transfers;
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[0].destinations, (std::vector<ShardView>{d1, d2}));
  EXPECT_FALSE(transfers[0].ordered);
  EXPECT_TRUE(transfers[1].ordered);

  // This ordered phase has no source operation, so it cannot merge and becomes phase 1.
  ASSERT_TRUE(f.builder
                  .append_ordered_phase(TransferMap{{whole_view(f.builder, f.c2), {d2, d1, d2}}},
                                        provenance(std::nullopt, 1), f.region)
                  .has_value());
  ASSERT_EQ(f.builder.exchange_phases.size(), 2u);
  EXPECT_EQ(f.builder.exchange_phases[1].transfers[0].destinations, (std::vector<ShardView>{d1, d2}));
  EXPECT_TRUE(f.builder.exchange_phases[1].transfers[0].ordered);
}

// A GEMM run over explicit views, with requirements taken from `output_order`.
KernelRun gemm_run(std::vector<std::vector<ShardExtent>> operands, std::vector<ShardExtent> output,
                   ElementOrder output_order = ElementOrder::row_major()) {
  const mid::layout::TensorFormat f16{Precision::f16(), txu_codegen::testing::whole()};
  const mid::layout::TensorFormat out{Precision::f16(), txu_codegen::testing::whole(1, output_order)};
  std::vector<mid::layout::TensorFormat> formats(operands.size(), f16);
  std::vector<KernelOperand> kernel_operands;
  std::uint32_t shard = 1;
  for (auto& extents : operands) kernel_operands.push_back(KernelOperand{{ShardView{{shard++}, std::move(extents)}}});
  return KernelRun::create({}, gemm_spec, std::move(kernel_operands), ShardView{{0}, std::move(output)},
                           call::KernelRequirements::create(gemm_spec, formats, out));
}

// This mirrors the split call in `append_kernel`, treating every output axis before the last two
// as a batch axis.
std::expected<std::vector<KernelRun>, ExpansionError> split(const KernelRun& run) {
  const std::size_t n = run.output.extents.size() - 2;
  std::vector<std::uint32_t> index(n, 0);
  std::vector<KernelRun> runs;
  if (auto result = gemm::split_gemm_matrices(run, 0, index, n, runs); !result) return std::unexpected(result.error());
  return runs;
}

// Operand 0 is sliced per matrix, while operand 1, whose batch extent is [0, 1), is handed to both
// matrices unchanged.
TEST(BatchedGemmSplit, OneRunPerMatrixWithBroadcastOperands) {
  const KernelRun run = gemm_run(
      {{extent(0, 0, 2), extent(1, 0, 64), extent(2, 0, 32)}, {extent(0, 0, 1), extent(1, 0, 32), extent(2, 0, 64)}},
      {extent(0, 0, 2), extent(1, 0, 64), extent(2, 0, 64)});
  auto runs = split(run);
  ASSERT_TRUE(runs.has_value());
  ASSERT_EQ(runs->size(), 2u);
  for (std::uint32_t b = 0; b < 2; ++b) {
    const KernelRun& matrix = (*runs)[b];
    EXPECT_EQ(matrix.output.extents[0], extent(0, b, b + 1));
    EXPECT_EQ(matrix.operands[0].views[0].extents[0], extent(0, b, b + 1));
    EXPECT_EQ(matrix.operands[1].views[0].extents, run.operands[1].views[0].extents);  // broadcast batch of one
    EXPECT_EQ(matrix.metadata, run.metadata);
  }
  // An operand without batch axes is passed unchanged; enumeration is row-major over the batch.
  const KernelRun four = gemm_run(
      {{extent(0, 0, 2), extent(1, 0, 3), extent(2, 0, 8), extent(3, 0, 8)}, {extent(0, 0, 8), extent(1, 0, 8)}},
      {extent(0, 0, 2), extent(1, 0, 3), extent(2, 0, 8), extent(3, 0, 8)});
  auto six = split(four);
  ASSERT_TRUE(six.has_value());
  ASSERT_EQ(six->size(), 6u);
  EXPECT_EQ((*six)[1].output.extents[0], extent(0, 0, 1));
  EXPECT_EQ((*six)[1].output.extents[1], extent(1, 1, 2));
  EXPECT_EQ((*six)[3].output.extents[0], extent(0, 1, 2));
  EXPECT_EQ((*six)[3].output.extents[1], extent(1, 0, 1));
  EXPECT_EQ((*six)[3].operands[1].views[0].extents, four.operands[1].views[0].extents);
}

// A shard holding batches [4, 6) is split into runs for batches 4 and 5, keeping the absolute
// positions.
TEST(BatchedGemmSplit, BatchRangesAndErrors) {
  const auto matrix = [](std::uint32_t start, std::uint32_t end) {
    return std::vector<ShardExtent>{extent(0, start, end), extent(1, 0, 16), extent(2, 0, 16)};
  };
  auto shard = split(gemm_run({matrix(4, 6), matrix(4, 6)}, matrix(4, 6)));
  ASSERT_TRUE(shard.has_value());
  ASSERT_EQ(shard->size(), 2u);
  EXPECT_EQ((*shard)[0].output.extents[0], extent(0, 4, 5));
  EXPECT_EQ((*shard)[1].operands[0].views[0].extents[0], extent(0, 5, 6));

  const KernelRun failing[] = {
      gemm_run({matrix(0, 4), matrix(4, 6)}, matrix(4, 6)),  // operand batch [0, 4) misses 4 and 5
      gemm_run({matrix(0, 6)}, {extent(0, 0, 5, 6), extent(1, 0, 16), extent(2, 0, 16)}),                // padded batch
      gemm_run({{extent(0, 0, 2), extent(1, 0, 2), extent(2, 0, 16), extent(3, 0, 16)}}, matrix(0, 2)),  // more axes
  };
  for (const KernelRun& run : failing) {
    auto result = split(run);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ExpansionError::InvalidOperatorPlan{});
  }
}

// Only batches of two with a non-matrix-unit output split. Every case keeps a single metadata
// record, since split runs share the original's.
TEST(BatchedGemmSplit, AppendKernelSplitsOnlyWhereItMust) {
  struct Case {
    const char* name;
    KernelRun run;
    std::size_t runs;
  };
  const auto matrix = [](std::uint32_t batches) {
    return std::vector<ShardExtent>{extent(0, 0, batches), extent(1, 0, 16), extent(2, 0, 16)};
  };
  const Case cases[] = {
      {"two matrices", gemm_run({matrix(2), matrix(2)}, matrix(2)), 2},
      {"one matrix", gemm_run({matrix(1), matrix(1)}, matrix(1)), 1},
      {"matrix-unit output", gemm_run({matrix(2), matrix(2)}, matrix(2), ElementOrder::amp(AmpOrder::Output)), 1},
      {"matrix-unit left output", gemm_run({matrix(2), matrix(2)}, matrix(2), ElementOrder::amp(AmpOrder::Left)), 1},
      {"transposed output splits",
       gemm_run({matrix(2), matrix(2)}, matrix(2), ElementOrder::amp(AmpOrder::TransposedOutput)), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TileGraphBuilder builder(1, 0);
    BlockRegion region;
    ASSERT_TRUE(builder.append_kernel(region, 0, c.run).has_value());
    EXPECT_EQ(builder.kernel_runs.size(), c.runs);
    EXPECT_EQ(region.size(), c.runs);
    EXPECT_EQ(builder.metadata.size(), 1u);
    if (c.runs == 1) {
      // An unsplit run enters the table exactly as it was given.
      EXPECT_EQ(builder.kernel_runs[0], c.run);
    }
  }
}

}  // namespace
}  // namespace txu_codegen::low::expand
