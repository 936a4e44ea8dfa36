// Required runtime symbols by what the work uses, and the T1472 numbering of package tiles.
#include "txu_codegen/package/required_runtime_symbols.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "txu_codegen/package/tile_numbering.hpp"
#include "txu_codegen/place/testing/low_program_builder.hpp"

namespace txu_codegen::package {
namespace {

using ::testing::ElementsAre;
using Builder = place::testing::LowProgramBuilder;

// Each block builds a program and checks the exact symbol order, which is the order the function
// appends in.
TEST(PackageAssemblyRuntimeSymbols, FollowWhatTheWorkUses) {
  {
    Builder b(2);
    // A program with no work, inputs or outputs needs only the completion routine.
    EXPECT_THAT(required_runtime_symbols(b.build(), false), ElementsAre("zelvor_static_complete"));
    // Without inputs or outputs, a profiled package still reads its counters through host runs.
    EXPECT_THAT(required_runtime_symbols(b.build(), true),
                ElementsAre("zelvor_static_complete", "zelvor_static_sample_cycle", "zelvor_static_host_run",
                            "zelvor_static_repeat_call"));
  }
  {
    // Repeats without exchanges link no patch routine; a 6-byte copy inside a repeat body links
    // the halfword copy with the other three.
    Builder b(2);
    auto const s = b.block(1, 64);
    auto const d = b.block(1, 64);
    low::RepeatRun run;
    run.count = 2;
    run.body.tile = 1;
    // 6 bytes is not a multiple of 4, and the copy sits only inside the repeat body, so the
    // halfword check must recurse into repeats.
    run.body.work = {b.copy(s, d, 6)};
    b.add(1, b.repeat(run));
    // The input brings in the host-run routines. The repeat run, without exchanges, adds no word
    // patch.
    b.input({s});
    auto const program = b.build();
    EXPECT_TRUE(tile_has_local_copy(program, program.tiles[1]));
    EXPECT_TRUE(tile_has_halfword_copy(program, program.tiles[1]));
    EXPECT_FALSE(tile_has_local_copy(program, program.tiles[0]));
    EXPECT_THAT(required_runtime_symbols(program, true),
                ElementsAre("zelvor_static_complete", "zelvor_static_sample_cycle", "zelvor_static_host_run",
                            "zelvor_static_repeat_call", "zelvor_static_copy_u16", "zelvor_static_copy_u32",
                            "zelvor_copy_u64", "zelvor_copy_strided_u64"));
  }
  {
    Builder b(1);
    auto const s = b.block(0, 64);
    auto const d = b.block(0, 64);
    // One exchange with a source and no destinations is enough to link the barrier and row patch.
    // With the repeat below, it also links the word patch.
    b.add_everywhere(b.exchange({{s, {}}}));
    b.add(0, b.copy(s, d, 8));
    b.add(0, b.kernel({}, d));
    low::RepeatRun run;
    run.count = 2;
    b.add(0, b.repeat(run));
    b.output({d});
    auto program = b.build();
    // A strided copy is a halfword copy by its row length.
    auto graph = *program.graph;
    // The copy's total of 8 bytes is a multiple of 4, so copy_u16 in the result can only come from
    // the strided row length.
    graph.local_copies[0].pattern = low::copy::CopyPattern::Strided{2, 6, 8, 8};
    // The kernel run is rebuilt as a FillZero run that keeps its original output, which makes the
    // program link fill_zero_u64.
    graph.kernel_runs[0] = low::graph::KernelRun::create({}, mid::operators::TileKernelSpec::FillZero{0, 64, false}, {},
                                                         graph.kernel_runs[0].output, {});
    program.graph = std::make_shared<const low::graph::TileGraph>(std::move(graph));
    EXPECT_TRUE(tile_has_fill_zero(program, program.tiles[0]));
    EXPECT_THAT(required_runtime_symbols(program, false),
                ElementsAre("zelvor_static_complete", "zelvor_static_worker_barrier", "zelvor_static_patch_row",
                            "zelvor_static_patch_word", "zelvor_static_host_run", "zelvor_static_repeat_call",
                            "zelvor_static_copy_u16", "zelvor_static_copy_u32", "zelvor_copy_u64",
                            "zelvor_copy_strided_u64", "zelvor_fill_zero_u64"));
  }
}

// Logical T1472 tiles map to physical ids that match the topology's `physical_ids` for all 1472
// tiles. The logical-tile table inverts that map, so physical tile 2 is logical tile 1.
TEST(PackageAssemblyTiles, T1472NumberingAndItsInverse) {
  std::vector<std::uint16_t> first;
  for (std::uint16_t l = 0; l < 8; ++l) first.push_back(t1472_physical_tile(l));
  EXPECT_THAT(first, ElementsAre(0, 2, 64, 66, 128, 130, 192, 194));
  auto const t1472 = txu_exchange::Topology::t1472();
  for (std::uint16_t l = 0; l < 1472; ++l) ASSERT_EQ(t1472_physical_tile(l), t1472.physical_ids()[l]) << l;

  auto const logical = t1472_logical_tiles();
  ASSERT_TRUE(logical);
  ASSERT_EQ(logical->size(), 1472u);
  EXPECT_EQ((*logical)[2], 1u);
  for (std::uint16_t p = 0; p < 1472; ++p) ASSERT_EQ(t1472_physical_tile((*logical)[p]), p);

  // A 64-tile execution topology keeps the T1472 numbering: its second tile is physical tile 2.
  auto const topology = execution_topology(64);
  ASSERT_TRUE(topology);
  EXPECT_EQ(topology->tile_count(), 64u);
  EXPECT_EQ(topology->physical_ids()[1], 2u);
}

}  // namespace
}  // namespace txu_codegen::package
