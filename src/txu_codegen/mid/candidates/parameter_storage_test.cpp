/*
 * Tests independent_parameter_storage on a catalogue grid GEMM whose weights are stored as 64-row
 * block-major matrix blocks. The first test traces weight shapes and tile counts to the grid that
 * puts the fewest blocks on a tile, including the tie-break and a partial last row block. It also
 * checks that the padded shape of the new layout rounds the partial block up. The second test
 * lists plans, operands, shapes and tile counts that must give no alternative at all.
 */
#include "txu_codegen/mid/candidates/parameter_storage.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "txu_codegen/mid/catalogue/catalogue.hpp"
#include "txu_codegen/testing/layout_builders.hpp"
#include "txu_codegen/testing/plan_debug_print.hpp"

namespace txu_codegen::mid::candidates {
namespace {

using layout::Layout;
using layout::MemoryClass;
using layout::Precision;
using operators::OperatorDispatch;
using operators::OperatorPlan;

// A 4 x 4 grid GEMM of the catalogue: weights in block-major matrix order with 64-row blocks.
OperatorPlan grid_gemm(std::uint32_t output_column_block = 64) {
  // Only the output column block varies between calls; the "column block 32" case below uses it to
  // go under the 64 minimum.
  return catalogue::amp_grid_gemm_operator_candidate(Precision::f16(), 64, 16, output_column_block,
                                                     catalogue::GemmGrid{16, 4, 4, false}, 1, false)
      .plan;
}

// Operand 0 is a 128-row left matrix whose column count equals the weights' first extent; operand
// 1 is the weights under test.
std::vector<layout::TensorType> inputs(graph::TensorShape weights) {
  return {testing::typed({128, weights[0]}, testing::whole()), testing::typed(weights, testing::whole())};
}

TEST(IndependentParameterStorage, ChoosesTheGridWithFewestBlocksPerTile) {
  struct Case {
    graph::TensorShape weights;
    std::uint16_t tiles;
    Layout expected;
  };
  // For 256 x 512 weights there are 4 row blocks and 8 column blocks of 64, so the expected
  // layouts list column partitions before row partitions: (k = 4, u = 8) appears as 8, 4.
  const Case cases[] = {
      // r = 4, c = 8: 2 blocks per tile on 16 tiles by (2, 8) and (4, 4); fewer columns win.
      {{256, 512}, 16, Layout::block_major_matrix_storage(64, 64, 4, 4, 1, MemoryClass::Txu21Standard)},
      // 1 block per tile is reachable with (4, 8) on 32 tiles, and no grid of one block uses more.
      {{256, 512}, 64, Layout::block_major_matrix_storage(64, 64, 8, 4, 1, MemoryClass::Txu21Standard)},
      // K = 100 counts 2 row blocks, the last one partial.
      {{100, 128}, 16, Layout::block_major_matrix_storage(64, 64, 2, 2, 1, MemoryClass::Txu21Standard)},
  };
  for (const Case& c : cases) {
    // Each case builds its own configuration and base plan, so the expected plan differs from the
    // base only in operand 1's layout.
    PipelineConfig config(c.tiles);
    const OperatorPlan base = grid_gemm();
    const std::vector<OperatorPlan> result = independent_parameter_storage(base, inputs(c.weights), 1, config);
    ASSERT_EQ(result.size(), 1u);
    OperatorPlan expected = base;
    expected.requirements.inputs[1].format.layout = c.expected;
    EXPECT_EQ(result[0], expected);
  }
  // 100 rows and 128 columns give 2 x 2 blocks of 64; on 16 tiles the 2 x 2 grid reaches one block
  // per tile.
  const std::vector<OperatorPlan> k100 =
      independent_parameter_storage(grid_gemm(), inputs({100, 128}), 1, PipelineConfig(16));
  // The partial second row block pads 100 rows up to 128, while 128 columns already fill two
  // column blocks.
  EXPECT_EQ(k100[0].requirements.inputs[1].format.layout.padded_shape({100, 128}),
            (std::vector<std::uint32_t>{128, 128}));
}

TEST(IndependentParameterStorage, NoAlternative) {
  const PipelineConfig config(16);
  OperatorPlan pointwise = grid_gemm();
  pointwise.dispatch = OperatorDispatch::Pointwise{operators::TileKernelSpec::Gelu{}, {}};
  OperatorPlan amp_weights = grid_gemm();
  amp_weights.requirements.inputs[1].format.layout.order = layout::ElementOrder::amp(layout::AmpOrder::Left);
  OperatorPlan transposed = grid_gemm();
  transposed.requirements.inputs[1].format.layout.order =
      layout::ElementOrder::block_major(layout::BlockMajorOrder::transposed_matrix(64, 16));
  struct Case {
    const char* name;
    OperatorPlan plan;
    std::vector<layout::TensorType> inputs;
    std::size_t operand;
    std::uint16_t tiles = 16;
  };
  // The cases cover each early return: the 64 minimum on the column block, a dispatch that is not
  // a blocked GEMM, orders that are not a plain block-major matrix, operand indices, rank below 2,
  // and empty rows, columns or tiles, which leave the grid search without a candidate.
  const Case cases[] = {
      {"column block 32", grid_gemm(32), inputs({256, 512}), 1},
      {"not a GEMM", pointwise, inputs({256, 512}), 1},
      {"AMP weights", amp_weights, inputs({256, 512}), 1},
      {"transposed matrix", transposed, inputs({256, 512}), 1},
      {"left operand", grid_gemm(), inputs({256, 512}), 0},
      {"operand beyond requirements", grid_gemm(), inputs({256, 512}), 2},
      {"rank 1",
       grid_gemm(),
       {testing::typed({128, 256}, testing::whole()), testing::typed({256}, testing::whole())},
       1},
      {"no rows", grid_gemm(), inputs({0, 512}), 1},
      {"no columns", grid_gemm(), inputs({256, 0}), 1},
      {"no tiles", grid_gemm(), inputs({256, 512}), 1, 0},
  };
  for (const Case& c : cases) {
    // The case name is streamed so that a failing case can be told apart from the others.
    EXPECT_TRUE(independent_parameter_storage(c.plan, c.inputs, c.operand, PipelineConfig(c.tiles)).empty()) << c.name;
  }
}

}  // namespace
}  // namespace txu_codegen::mid::candidates
