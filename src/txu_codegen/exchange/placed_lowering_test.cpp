// Placement and exchange lowering of an expanded planned program: the K-split GEMM with its
// partial-sum reduction over 64 tiles.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "txu_codegen/exchange/lower_exchanges.hpp"
#include "txu_codegen/low/expand/expand.hpp"
#include "txu_codegen/low/lower_to_tiles.hpp"
#include "txu_codegen/low/testing/mid_program_builder.hpp"
#include "txu_codegen/place/testing/placement_checker.hpp"
#include "txu_exchange/diagnostic/decoder.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/log.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::exchange {
namespace {

using mid::layout::Precision;
using mid::layout::TensorAxis;
using mid::layout::TensorType;
using txu_codegen::testing::split;
using txu_codegen::testing::tiled;
using txu_codegen::testing::typed;
namespace k = mid::operators::tile_kernel;

low::LowProgram k_split_gemm() {
  // Sixty-four tiles. The 128-long contraction axis is split two ways, so the GEMM writes a
  // leading axis of two partial sums, which the reduction collapses into the 16 × 64 output.
  low::testing::MidProgramBuilder builder(64);
  TensorType const left_type = typed({16, 128}, tiled(2, 1, {split(TensorAxis::from_end(1), 2)}));
  TensorType const right_type = typed({128, 64}, tiled(2, 1, {split(TensorAxis::from_end(2), 2)}), Precision::f16());
  TensorType const partial_type = typed({2, 16, 64}, tiled(2, 1, {split(TensorAxis::from_start(0), 2)}));
  mid::MidValueId const left = builder.input(left_type);
  mid::MidValueId const right = builder.input(right_type, true);
  mid::MidValueId const partials = builder.value(partial_type);
  mid::MidValueId const out =
      builder.value(typed(txu_codegen::graph::TensorShape({16, 64}), txu_codegen::testing::whole(1), Precision::f16()));
  k::Gemm const gemm{Precision::f16(),
                     mid::operators::AccumulationPrecision::F32,
                     mid::operators::GemmKernelMode::Initialize,
                     mid::operators::GemmWeightLoad::Standard,
                     64,
                     64};
  builder.kernel(gemm, {left, right}, partials, 2, std::nullopt,
                 mid::primitive::Contraction{TensorAxis::from_end(1), TensorAxis::from_end(2), TensorAxis::from_end(1)},
                 7);
  builder.primitive(mid::primitive::ReducePartials{0, mid::ReductionStaging::Complete}, {partials}, {out}, 7);
  builder.program.outputs = {out};
  // Expansion turns the planned program into a tile graph, and projection then turns that into the
  // low program that placement and exchange lowering use.
  auto graph = low::expand::expand_tiles(builder.program);
  EXPECT_TRUE(graph) << (graph ? std::string() : graph.error().message());
  return low::lower_to_tiles::project(std::move(*graph), false);
}

TEST(PlacedLowering, KSplitGemm) {
  low::LowProgram const program = k_split_gemm();
  ASSERT_FALSE(program.graph->exchange_phases.empty());
  // A single-thread pool and an eight-thread pool run the same work, so thread count must not
  // change any result.
  auto one = zelvor::WorkerPool::create(1, [](std::size_t) { return std::string("e2e-1"); });
  auto eight = zelvor::WorkerPool::create(8, [](std::size_t i) { return "e2e-" + std::to_string(i); });
  ASSERT_TRUE(one && eight);
  // One address range is given, and placement may use only memory inside it.
  std::vector<place::AddressRange> const ranges = {{0x586E0, 0x80000}};

  auto const placement = place::place_with_offset(program, ranges, 0, **one);
  ASSERT_TRUE(placement) << zelvor::debug_string(placement.error());
  place::testing::check_placement(program, *placement, 0);
  auto const parallel_placement = place::place_with_offset(program, ranges, 0, **eight);
  ASSERT_TRUE(parallel_placement);
  // Placement must be deterministic: the parallel result is compared whole against the serial one.
  EXPECT_TRUE(*placement == *parallel_placement);

  txu_exchange::Topology const topology = txu_exchange::Topology::t1472();
  std::vector<std::uint16_t> ids = topology.physical_ids();
  ids.resize(64);
  txu_exchange::Topology const tiles64 = txu_exchange::Topology::create(ids).value();
  reuse::ExchangeScheduleCache cache;
  // The diagnostics flag is off here. The serial and parallel lowerings use separate caches, so
  // the parallel result is computed, not reused.
  auto const lowered = lower_exchanges_cached(program, *placement, tiles64, false, cache, **one);
  ASSERT_TRUE(lowered) << zelvor::debug_string(lowered.error());
  reuse::ExchangeScheduleCache other;
  auto const parallel = lower_exchanges_cached(program, *placement, tiles64, false, other, **eight);
  ASSERT_TRUE(parallel);
  EXPECT_TRUE(*lowered == *parallel);

  std::size_t active = 0;
  for (const PhysicalExchangePhase& phase : lowered->phases) {
    for (std::size_t t = 0; t < phase.rows.size(); ++t) {
      // Inactive tiles have no row to decode.
      if (!phase.active[t]) continue;
      ++active;
      // Each active row must decode on its own, and the decoded horizon must equal the horizon the
      // lowering reports for that tile.
      auto const decoded = txu_exchange::diagnostic::diagnose_plan_program(phase.rows[t], std::nullopt);
      ASSERT_TRUE(decoded) << "tile " << t;
      EXPECT_EQ(decoded->horizon, phase.tile_horizons[t]);
    }
  }
  EXPECT_GT(active, 0u);

  // The snapshot round-trips, and every phase reads back into pending transfers.
  auto const back = read_snapshot_json(write_snapshot_json(lowered->snapshot));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, lowered->snapshot);
  for (const ExchangeScheduleProblem& problem : back->phases) {
    // Each phase problem read back from the snapshot must convert again into pending transfers for
    // the snapshot's tile count.
    EXPECT_TRUE(pending_from_problem(problem, back->tile_count)) << problem.phase;
  }

  // Lowering again with the same cache reuses every phase.
  zelvor::log::Capture capture("txu_codegen::exchange::reuse=info");
  // The same cache is filled by the first lowering, so every phase is expected to reuse it after
  // its rows validate; the count must equal the phase count, and the output must be identical.
  auto const again = lower_exchanges_cached(program, *placement, tiles64, false, cache, **one);
  ASSERT_TRUE(again);
  std::size_t reused = 0;
  for (const auto& event : capture.events()) {
    if (event.message == "reused exchange optimization after validating relocated rows") ++reused;
  }
  EXPECT_EQ(reused, lowered->phases.size());
  EXPECT_TRUE(*again == *lowered);
}

}  // namespace
}  // namespace txu_codegen::exchange
