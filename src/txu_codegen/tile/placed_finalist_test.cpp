// The planner's mlp-smoke finalist on 64 tiles, placed: every kernel run becomes a compute call
// at its placed addresses, and every phase of the program's exchange-schedule snapshot schedules
// again from scratch into the rows the lowering produced.
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "txu_codegen/estimate/cycles.hpp"
#include "txu_codegen/exchange/lower_exchanges.hpp"
#include "txu_codegen/exchange/schedule_exchange_problem.hpp"
#include "txu_codegen/kernel/build/kernel_build_plan.hpp"
#include "txu_codegen/low/expand/expand.hpp"
#include "txu_codegen/low/initialization.hpp"
#include "txu_codegen/low/lower_to_tiles.hpp"
#include "txu_codegen/mid/lower_finalists.hpp"
#include "txu_codegen/place/placement.hpp"
#include "txu_codegen/storage/byte_spans.hpp"
#include "txu_codegen/tile/materialize_kernel_run.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::tile {
namespace {

using mid::layout::Layout;
using mid::layout::Precision;
using mid::layout::TensorFormat;

// Used both as the scheduled tile count and as the row count of the left host input.
constexpr std::uint16_t tiles = 64;

// The test driver's mlp-smoke workload: two GEMMs with GeLU.
low::LowProgram mlp_finalist() {
  // Builds gelu(gemm(gelu(gemm(left, first)), second)): two GEMMs and two GeLUs. The lower bound
  // on materialized runs depends on this.
  txu_codegen::graph::ComputeGraph graph;
  mid::PipelineConfig config(tiles);
  auto const left = *graph.host_input("left", {tiles, 64});
  auto const first = *graph.parameter("right.0.0", {64, 64});
  auto const second = *graph.parameter("right.1.0", {64, 64});
  auto const hidden = *graph.gelu(*graph.gemm(left, first));
  (void)graph.set_outputs({*graph.gelu(*graph.gemm(hidden, second))});
  config = std::move(config).with_input(left, TensorFormat{Precision::f16(), Layout::amp_left(64, tiles)});
  for (auto const weight : {first, second}) {
    config =
        std::move(config).with_input(weight, TensorFormat{Precision::f16(), Layout::block_major_matrix(64, tiles)});
  }
  estimate::cycles::Txu21CostModel const model;
  auto finalists = mid::lower_finalists(graph, config, model, 1);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only compile in functions returning
  // void, and this helper returns a program.
  EXPECT_TRUE(finalists) << finalists.error().message();
  auto expanded = low::expand::expand_tiles(finalists->front());
  EXPECT_TRUE(expanded) << expanded.error().message();
  // The projected program is changed in place by reuse_finite_padding before it is returned.
  // Callers see the padded form.
  low::LowProgram program = low::lower_to_tiles::project(*expanded, false);
  low::initialization::reuse_finite_padding(program);
  return program;
}

// The bytes [address, address + size) that block value `id` is placed in.
std::pair<std::uint32_t, std::uint32_t> placed_bytes(const low::graph::TileGraph& graph,
                                                     const place::Placement& placement, low::graph::BlockValueId id) {
  // Values are indexed by id.index, and the whole extents are viewed through themselves. The end
  // is the last span's end, so the range runs from the first byte to the last, including any gaps
  // between spans.
  const low::graph::BlockValue& value = graph.values[id.index];
  auto const spans = storage::physical_byte_spans(value.tensor.format, value.extents, value.extents).value();
  std::uint32_t const address = placement.addresses.at(id);
  return {address, address + spans.back().offset + spans.back().length};
}

TEST(PlacedFinalist, KernelRunsMaterializeAndSnapshotPhasesReschedule) {
  low::LowProgram const program = mlp_finalist();
  const low::graph::TileGraph& graph = *program.graph;
  std::vector<place::AddressRange> const ranges = {{place::standard_floor, place::standard_ceiling}};
  // One address range from the standard floor to the ceiling, with offset 0. Every tile is placed
  // on the shared default pool.
  auto const placement = place::place_with_offset(program, ranges, 0, zelvor::WorkerPool::shared_default());
  ASSERT_TRUE(placement) << placement.error().message();
  auto const plan = kernel::build::KernelBuildPlan::from_program(program);
  ASSERT_TRUE(plan) << plan.error().message();

  std::size_t materialized = 0;
  for (const low::TileWorkList& list : program.tiles) {
    for (const low::TileWorkRef item : program.work(list)) {
      // Only kernel items are materialized; other work items are skipped.
      if (item.kernel == nullptr) continue;
      const low::graph::KernelRun& run = *item.kernel;
      // No repeat addresses are passed, so every view must resolve through the placement alone.
      auto const step = materialize_kernel_run(run, graph.values, placement->addresses, *plan, {});
      ASSERT_TRUE(step) << step.error().message();
      EXPECT_EQ(step->symbol, plan->call(run)->symbol);
      // Accepts only Fixed addresses, because no repeat slots are passed. It checks that the
      // view's start lies inside the shard's placed bytes, not that the whole view fits.
      auto const inside = [&](const TileAddress& address, const low::graph::ShardView& view) {
        const auto* fixed = address.get_if<tile_address::Fixed>();
        auto const [begin, end] = placed_bytes(graph, *placement, view.shard);
        return fixed != nullptr && fixed->address >= begin && fixed->address < end;
      };
      EXPECT_TRUE(inside(step->output, run.output));
      ASSERT_EQ(step->inputs.size(), run.operands.size());
      for (std::size_t i = 0; i < run.operands.size(); ++i) {
        // Only each operand's first view is checked.
        EXPECT_TRUE(inside(step->inputs[i], run.operands[i].views.front()));
      }
      ++materialized;
    }
  }
  // Two GEMMs and two GeLUs per tile give at least 4 * 64 = 256 runs. Other kernels may add more.
  EXPECT_GE(materialized, 4u * tiles);  // two GEMMs and two GeLUs on every tile at least

  auto const topology = exchange::snapshot_topology(tiles);
  ASSERT_TRUE(topology);
  exchange::reuse::ExchangeScheduleCache cache;
  // Lowering the exchanges also records a snapshot of each phase's scheduling problem. The loop
  // below replays that snapshot.
  auto const lowered = exchange::lower_exchanges_cached(program, *placement, *topology, false, cache,
                                                        zelvor::WorkerPool::shared_default());
  ASSERT_TRUE(lowered) << lowered.error().message();
  const exchange::ExchangeScheduleSnapshot& snapshot = lowered->snapshot;
  EXPECT_EQ(snapshot.tile_count, tiles);
  ASSERT_EQ(snapshot.phases.size(), graph.exchange_phases.size());
  ASSERT_FALSE(snapshot.phases.empty());
  // The snapshot phases and the lowered phases share an index. Scheduling each snapshot phase
  // again from scratch must give the same rows, horizon and activities the lowering produced.
  for (std::size_t i = 0; i < snapshot.phases.size(); ++i) {
    SCOPED_TRACE(i);
    auto const run = exchange::schedule_exchange_problem(snapshot.tile_count, snapshot.phases[i],
                                                         zelvor::WorkerPool::shared_default());
    ASSERT_TRUE(run) << run.error().message();
    const exchange::PhysicalExchangePhase& physical = lowered->phases[i];
    EXPECT_EQ(run->phase, physical.phase);
    EXPECT_EQ(run->rows, physical.rows);
    EXPECT_EQ(run->horizon, physical.horizon);
    EXPECT_EQ(run->activities, physical.activities);
  }
}

}  // namespace
}  // namespace txu_codegen::tile
