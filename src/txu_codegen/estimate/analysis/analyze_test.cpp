/*
 * Checks the per-tile estimate against figures traced by hand through its pricing rules.
 * ProgramBuilder assembles a program value by value, so each identifier indexes the values added
 * so far, and wraps kernels, steps and conversions into operations; each test builds a small
 * program, names its outputs and compares cycles, exchange rows and memory peaks. Later tests
 * cover programs the estimate rejects, the largest local shard of a distributed tensor, and when
 * two tensors count as equally distributed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "txu_codegen/estimate/analysis/analyze.hpp"
#include "txu_codegen/estimate/analysis/local_tensor.hpp"
#include "txu_codegen/mid/same_distribution.hpp"
#include "txu_codegen/testing/layout_builders.hpp"
#include "zelvor/integer.hpp"

namespace txu_codegen::estimate::analysis {
namespace {

using graph::TensorShape;
using memory::MemoryPeaks;
using program::ProgramCycles;
using txu_codegen::mid::MidInput;
using txu_codegen::mid::MidOperation;
using txu_codegen::mid::MidProgram;
using txu_codegen::mid::MidRepeat;
using txu_codegen::mid::MidValueId;
using txu_codegen::mid::layout::BlockMajorOrder;
using txu_codegen::mid::layout::ElementOrder;
using txu_codegen::mid::layout::Layout;
using txu_codegen::mid::layout::MemoryClass;
using txu_codegen::mid::layout::Padding;
using txu_codegen::mid::layout::Precision;
using txu_codegen::mid::layout::TensorAxis;
using txu_codegen::mid::layout::TensorType;
using txu_codegen::mid::operators::ConversionPlan;
using txu_codegen::mid::operators::ReductionStaging;
using txu_codegen::mid::operators::TileKernelSpec;
using txu_codegen::testing::split;
using txu_codegen::testing::tiled;
using txu_codegen::testing::typed;
using txu_codegen::testing::whole;
namespace primitive = txu_codegen::mid::primitive;

// A vector of `elements` binary16 values on one tile.
TensorType f16_vector(std::uint32_t elements, MemoryClass memory_class = MemoryClass::Txu21Standard) {
  // Whole on one tile and row-major, so its shard is the full 2 x elements bytes.
  return typed({elements}, whole(1, ElementOrder::row_major(), memory_class));
}

// A FillZero kernel of 100 cycles: ceil(4272 / 48) + 11.
const TileKernelSpec hundred_cycles = TileKernelSpec::FillZero{0, 4272, false};

// Holds the program being built; the static helpers build operations without touching it.
class ProgramBuilder {
 public:
  // Identifiers follow insertion order; the graph value is left default.
  MidValueId value(TensorType type) { return program.add_value(std::move(type), graph::ValueId{}); }
  // Also registers the value as a program input, live from the start.
  MidValueId input(TensorType type) {
    const MidValueId id = value(std::move(type));
    program.inputs.push_back(MidInput{"", id, false});
    return id;
  }
  // A kernel with one empty window per explicit input, and the accumulator appended.
  static MidOperation kernel(TileKernelSpec spec, std::vector<MidValueId> inputs, MidValueId output,
                             std::optional<MidValueId> accumulator = std::nullopt) {
    // Windows are sized before the accumulator is appended, so the accumulator gets none and stays
    // out of the kernel's price, while `aliases_input` points at it and merges the output into its
    // storage.
    primitive::Kernel kernel{std::nullopt, std::vector<primitive::OperandWindow>(inputs.size()), std::move(spec),
                             std::nullopt};
    if (accumulator) {
      kernel.aliases_input = inputs.size();
      inputs.push_back(*accumulator);
    }
    return MidOperation{primitive::Primitive(std::move(kernel)), std::move(inputs), {output}, {}, 0, 0};
  }
  static MidOperation step(primitive::Primitive primitive, MidValueId input, MidValueId output) {
    return MidOperation{std::move(primitive), {input}, {output}, {}, 0, 0};
  }
  static MidOperation conversion(MidValueId input, MidValueId output) {
    return MidOperation{ConversionPlan{}, {input}, {output}, {}, 0, 0};
  }
  void add(MidOperation operation) { program.operations.push_back(std::move(operation)); }

  std::optional<std::pair<ProgramCycles, MemoryPeaks>> analyze(const ValueMultiplicity& multiplicity = {}) const {
    return analysis::analyze(program, multiplicity);
  }

  MidProgram program;
};

// With no operations no step is measured, so even the live input adds nothing to the peaks.
TEST(Analyze, ProgramWithoutOperationsCostsNothing) {
  ProgramBuilder b;
  b.input(f16_vector(1000));
  b.program.outputs.push_back(MidValueId{0});
  EXPECT_EQ(b.analyze(), std::pair(ProgramCycles{}, MemoryPeaks{}));
}

TEST(Analyze, UnnamedInputIsLiveAtTheFirstOperationOnly) {
  ProgramBuilder b;
  b.input(f16_vector(500));  // 1,000 bytes, never named
  const MidValueId small = b.input(f16_vector(50));
  const MidValueId mid = b.value(f16_vector(50));
  const MidValueId large = b.value(f16_vector(1000));
  b.add(ProgramBuilder::kernel(TileKernelSpec::Gelu{}, {small}, mid));
  b.add(ProgramBuilder::kernel(TileKernelSpec::Gelu{}, {mid}, large));
  b.program.outputs.push_back(large);
  const auto estimate = b.analyze();
  ASSERT_TRUE(estimate);
  // Both Gelu kernels are priced on their local shapes with no exchange part.
  EXPECT_EQ(estimate->first, (ProgramCycles{511 + 10'011, 0}));
  // First operation: 1,000 + 100 + 100; second: 100 + 2,000.
  EXPECT_EQ(estimate->second.peak_standard_bytes, 2'100);
  // The 2,000-byte output is the largest single standard allocation; the unnamed input was dropped
  // after the first step.
  EXPECT_EQ(estimate->second.maximum_standard_allocation_bytes, 2'000);
}

TEST(Analyze, OutputsLiveToTheEnd) {
  ProgramBuilder b;
  const MidValueId in = b.input(f16_vector(50));
  const MidValueId kept = b.value(f16_vector(500));  // 1,000 bytes, a program output
  const MidValueId scratch = b.value(f16_vector(50));
  const MidValueId last = b.value(f16_vector(50));
  b.add(ProgramBuilder::kernel(TileKernelSpec::Gelu{}, {in}, kept));
  // Both kernels read `in`, which therefore lives up to the second operation.
  b.add(ProgramBuilder::kernel(TileKernelSpec::Gelu{}, {in}, scratch));
  b.add(ProgramBuilder::kernel(TileKernelSpec::Gelu{}, {scratch}, last));
  b.program.outputs = {last, kept};
  const auto estimate = b.analyze();
  ASSERT_TRUE(estimate);
  // The last operation still holds the kept 1,000 bytes beside 100 + 100.
  EXPECT_EQ(estimate->second.peak_standard_bytes, 1'200);
  b.program.outputs = {last};
  // No longer an output, the kept value dies after the first operation: 100 + 1,000 there, less
  // afterwards.
  EXPECT_EQ(b.analyze()->second.peak_standard_bytes, 1'100);
}

TEST(Analyze, AccumulatorAndOutputShareOneStorageOfTheLargerSize) {
  ProgramBuilder b;
  const MidValueId addend = b.input(f16_vector(50));
  const MidValueId accumulator = b.input(f16_vector(300));
  const MidValueId sum = b.value(f16_vector(400));
  // The accumulator is appended as the aliased input, so sum and accumulator form one class of
  // max(800, 600) bytes.
  b.add(ProgramBuilder::kernel(TileKernelSpec::Add{}, {addend}, sum, accumulator));
  b.program.outputs = {sum};
  const auto estimate = b.analyze();
  ASSERT_TRUE(estimate);
  EXPECT_EQ(estimate->second.peak_standard_bytes, 100 + 800);
  // Three copies of the accumulator needed at once.
  EXPECT_EQ(b.analyze({{accumulator, 3}})->second.peak_standard_bytes, 100 + 1'800);
}

TEST(Analyze, RepeatMultipliesCyclesButCountsExchangeRowsOnce) {
  ProgramBuilder b;
  const MidValueId initial = b.input(f16_vector(64));
  const MidValueId argument = b.value(f16_vector(64));
  const MidValueId filled = b.value(f16_vector(64));
  // 64 elements split over 2 tiles, a 64-byte shard on each.
  const MidValueId spread = b.value(typed({64}, tiled(2, 1, {split(TensorAxis::from_start(0), 2)})));
  const MidValueId result = b.value(f16_vector(64));
  MidRepeat repeat;
  repeat.body.arguments = {argument};
  repeat.body.operations = {ProgramBuilder::kernel(hundred_cycles, {argument}, filled),
                            ProgramBuilder::step(primitive::Materialize{}, filled, spread)};
  repeat.body.yields = {filled};
  repeat.carried_count = 1;
  repeat.count = 4;
  // The initial input binds to the argument and to the result, so all three share one storage
  // class; the body runs 4 times.
  b.add(MidOperation{std::move(repeat), {initial}, {result}, {}, 0, 0});
  b.program.outputs = {result};
  const auto estimate = b.analyze();
  ASSERT_TRUE(estimate);
  // The materialization spreads 128 bytes over 2 tiles: B = 64, a = 128, one message:
  // x = 600 + max(32, 160) = 760, c = 8 + 760 + 288 = 1,056, rows 4 x 10 = 40.
  EXPECT_EQ(estimate->first, (ProgramCycles{4 * (100 + 1'056), 4 * 760}));
  EXPECT_EQ(estimate->second.exchange_row_bytes, 40);

  // Nested in a repeat of 2 iterations the body runs 8 times.
  ProgramBuilder outer = b;
  MidRepeat wrapper;
  wrapper.body.arguments = {initial};
  wrapper.body.operations = std::move(outer.program.operations);
  wrapper.body.yields = {result};
  wrapper.carried_count = 1;
  wrapper.count = 2;
  // Added after the copied values, so their identifiers stay valid inside the wrapped body.
  const MidValueId start = outer.input(f16_vector(64));
  const MidValueId end = outer.value(f16_vector(64));
  outer.program.operations = {MidOperation{std::move(wrapper), {start}, {end}, {}, 0, 0}};
  outer.program.outputs = {end};
  EXPECT_EQ(outer.analyze()->first, (ProgramCycles{8 * (100 + 1'056), 8 * 760}));
}

TEST(Analyze, RepeatWithAnEmptyBoundSequenceHasNoEstimate) {
  ProgramBuilder b;
  const MidValueId initial = b.input(f16_vector(8));
  const MidValueId carried = b.value(f16_vector(8));
  const MidValueId iterated = b.value(f16_vector(8));
  const MidValueId entry = b.value(f16_vector(8));
  const MidValueId next = b.value(f16_vector(8));
  const MidValueId result = b.value(f16_vector(8));
  MidRepeat repeat;
  repeat.sequences = {{entry}};
  // One input binds `carried`; `iterated` is the argument past it and shares storage with the
  // sequence's first entry.
  repeat.body.arguments = {carried, iterated};
  // The Add aliases `carried`, merging `next` into the carried class as well.
  repeat.body.operations = {ProgramBuilder::kernel(TileKernelSpec::Add{}, {iterated}, next, carried)};
  repeat.body.yields = {next};
  repeat.carried_count = 1;
  repeat.count = 1;
  b.add(MidOperation{repeat, {initial}, {result}, {}, 0, 0});
  b.program.outputs = {result};
  const auto estimate = b.analyze();
  ASSERT_TRUE(estimate);
  // Every value shares the carried storage except the sequence entry and its argument (16 bytes
  // each): 16 + 16.
  EXPECT_EQ(estimate->second.peak_standard_bytes, 32);
  // Emptying the bound sequence leaves `iterated` without a first entry.
  b.program.operations.front().kind.get_if<MidRepeat>()->sequences = {{}};
  EXPECT_FALSE(b.analyze());
}

TEST(Analyze, GemmOperandsTakeWholeMatrixUnitBanks) {
  for (const auto& [left_class, standard, interleaved] :
       {std::tuple{MemoryClass::Txu21Standard, 16'384, 32'768 + 64},
        std::tuple{MemoryClass::Txu21Interleaved, 0, 32'768 + 32'768 + 64}}) {
    ProgramBuilder b;
    const MidValueId left = b.input(f16_vector(5'000, left_class));  // 10,000 bytes + a 16-byte tail
    const MidValueId right = b.input(f16_vector(32, MemoryClass::Txu21Interleaved));
    const MidValueId out = b.value(f16_vector(32, MemoryClass::Txu21Interleaved));
    b.add(ProgramBuilder::kernel(TileKernelSpec::Gemm{Precision::f16(), {}, {}, {}, 16, 16}, {left, right}, out));
    b.program.outputs = {out};
    const auto estimate = b.analyze();
    ASSERT_TRUE(estimate);
    EXPECT_EQ(estimate->second.peak_standard_bytes, static_cast<std::uint64_t>(standard));
    EXPECT_EQ(estimate->second.peak_interleaved_bytes, static_cast<std::uint64_t>(interleaved));
  }
}

// Blocking multiplies one block's kernel cycles by the number of blocks.
TEST(Analyze, GemmUnderContractionRunsInBlocks) {
  ProgramBuilder b;
  const MidValueId left = b.input(typed({64, 100}, whole()));
  const MidValueId right = b.input(typed({100, 48}, whole()));
  const MidValueId out = b.value(typed({64, 48}, whole()));
  MidOperation gemm =
      ProgramBuilder::kernel(TileKernelSpec::Gemm{Precision::f16(), {}, {}, {}, 32, 16}, {left, right}, out);
  // A reference into `gemm`, so each change below takes effect only once the operation is added
  // again.
  auto& kernel = *gemm.kind.get_if<primitive::Primitive>()->get_if<primitive::Kernel>();
  // Inner axis 1 of the left, axis 0 of the right, and the output's last axis for columns.
  kernel.contraction =
      primitive::Contraction{TensorAxis::from_start(1), TensorAxis::from_start(0), TensorAxis::from_end(1)};
  b.add(gemm);
  b.program.outputs = {out};
  // Per block: K = 32, N = 16, M = 64: 2 x (256 + 266) + 294 = 1,338; 3 column blocks x 4 inner blocks.
  EXPECT_EQ(b.analyze()->first.total, 12 * 1'338);

  // A window narrows the left operand's inner axis to 50 elements: 2 inner blocks.
  kernel.windows[0].restrictions = {primitive::AxisWindow{1, 0, 50}};
  b.program.operations = {gemm};
  EXPECT_EQ(b.analyze()->first.total, 6 * 1'338);

  for (const primitive::OperandWindow& bad :
       {primitive::OperandWindow{{{1, 50, 49}}}, primitive::OperandWindow{{{2, 0, 1}}}}) {
    kernel.windows[0] = bad;
    b.program.operations = {gemm};
    EXPECT_FALSE(b.analyze());
  }
  kernel.windows[0] = {};
  // A third axis from the end does not exist on a rank-2 output.
  kernel.contraction->at(2) = TensorAxis::from_end(3);
  b.program.operations = {gemm};
  EXPECT_FALSE(b.analyze());
  // A linear axis does not resolve to a column dimension either.
  kernel.contraction->at(2) = TensorAxis::linear();
  b.program.operations = {gemm};
  EXPECT_FALSE(b.analyze());
  kernel.contraction->at(2) = TensorAxis::from_end(1);
  // A zero inner block under a contraction is rejected.
  kernel.kernel.get_if<TileKernelSpec::Gemm>()->inner_block = 0;
  b.program.operations = {gemm};
  EXPECT_FALSE(b.analyze());
}

TEST(Analyze, DataMovements) {
  const TensorType spread = typed({64}, tiled(2, 1, {split(TensorAxis::from_start(0), 2)}));
  struct Case {
    const char* name;
    TensorType in;
    TensorType out;
    primitive::Primitive step;  // unused for conversions
    bool conversion;
    ProgramCycles cycles;
    std::uint64_t row_bytes;
    std::uint64_t peak_standard;  // without the rows
  };
  const ElementOrder matrix_64_16 = ElementOrder::block_major(BlockMajorOrder::matrix(64, 16));
  // Traced on the gather: 1,000 output bytes, max(1,000, min(500, 500)) = 1,000 moved in 4
  // messages, 600 + 640 = 1,240 exchange cycles, 148 row bytes and shards 500 + 1,000. A changed
  // order adds an output-sized scratch and its reorder cycles, a cast adds elements / 8 + 11.
  const std::vector<Case> cases = {
      {"conversion in place", spread, spread, {}, true, {8 + 288, 0}, 0, 128},
      {"materialization in place", spread, spread, primitive::Materialize{}, false, {8 + 288, 0}, 0, 128},
      {"a view always exchanges", spread, spread, primitive::View{}, false, {8 + 760 + 288, 760}, 40, 128},
      {"gather of 1,000 bytes",
       typed({500}, tiled(2, 1, {split(TensorAxis::from_start(0), 2)})),
       f16_vector(500),
       primitive::Materialize{},
       false,
       {125 + 1'240 + 288, 1'240},
       148,
       1'000 + 500},
      {"reorder in place",
       f16_vector(64),
       typed({64}, whole(1, matrix_64_16)),
       {},
       true,
       {16 + 288 + 256 + 4'096, 0},
       0,
       128 + 128 + 128},
      {"reorder into transposed right",
       f16_vector(64),
       typed({64}, whole(1, ElementOrder::amp(txu_codegen::mid::layout::AmpOrder::TransposedRight))),
       {},
       true,
       {16 + 288 + 192 + 11, 0},
       0,
       128 + 128 + 128},
      {"reorder into row-major without the call overhead",
       typed({64}, whole(1, matrix_64_16)),
       f16_vector(64),
       {},
       true,
       {16 + 288 + 640, 0},
       0,
       128 + 128 + 128},
      {"cast", f16_vector(64), typed({64}, whole(), Precision::f32()), {}, true, {32 + 288 + 8 + 11, 0}, 0, 128 + 256},
      {"cast between scale exponents",
       typed({64}, whole(), Precision::f8f143(1)),
       typed({64}, whole(), Precision::f8f143(2)),
       {},
       true,
       {8 + 288 + 8 + 11, 0},
       0,
       128},
  };
  for (const Case& c : cases) {
    ProgramBuilder b;
    const MidValueId in = b.input(c.in);
    const MidValueId out = b.value(c.out);
    // A conversion may stay local like a materialization; a view step never does.
    b.add(c.conversion ? ProgramBuilder::conversion(in, out) : ProgramBuilder::step(c.step, in, out));
    b.program.outputs = {out};
    const auto estimate = b.analyze();
    ASSERT_TRUE(estimate) << c.name;
    EXPECT_EQ(estimate->first, c.cycles) << c.name;
    EXPECT_EQ(estimate->second.exchange_row_bytes, c.row_bytes) << c.name;
    // Exchange rows add to the standard peak, so the table's peak leaves them out.
    EXPECT_EQ(estimate->second.peak_standard_bytes, c.peak_standard + c.row_bytes) << c.name;
  }
}

TEST(Analyze, MaterializationBetweenTileOffsetsExchanges) {
  ProgramBuilder b;
  const TensorType spread = typed({64}, tiled(2, 1, {split(TensorAxis::from_start(0), 2)}));
  const MidValueId in = b.input(spread);
  const MidValueId out = b.value(spread);
  // Only the tile offset differs, which forces a 64-byte exchange of 760 cycles even for a
  // materialization.
  b.program.values[out.index].tile_offset = 1;
  b.add(ProgramBuilder::step(primitive::Materialize{}, in, out));
  b.program.outputs = {out};
  EXPECT_EQ(b.analyze()->first, (ProgramCycles{8 + 760 + 288, 760}));
}

TEST(Analyze, LinearExchangeUsesTheMatrixUnitMessageUnit) {
  ProgramBuilder b;
  // 1,024 bytes from a linear layout into matrix-unit left order: messages of 32 bytes.
  const MidValueId in = b.input(typed({512}, txu_codegen::testing::linear(1, 512)));
  const MidValueId out = b.value(typed({512}, whole(1, ElementOrder::amp(txu_codegen::mid::layout::AmpOrder::Left))));
  b.add(ProgramBuilder::step(primitive::Materialize{}, in, out));
  b.program.outputs = {out};
  const auto estimate = b.analyze();
  ASSERT_TRUE(estimate);
  // g = 32 messages: x = 600 + max(256, 5,120); rows 4 x (9 x 32 + 1).
  EXPECT_EQ(estimate->first.exchange, 5'720);
  EXPECT_EQ(estimate->second.exchange_row_bytes, 4 * (9 * 32 + 1));
}

TEST(Analyze, ReductionOfPartials) {
  // Both stagings sum 4 partials of 1,024 bytes, streamed in 3 steps and complete in one; for
  // instance the complete exchange is max(768, 1,920) + 600 = 2,520.
  for (const auto& [staging, cycles, exchange, rows, scratch] :
       {std::tuple{ReductionStaging::Streamed, 7'849, 3'720, 444, 3'072},
        std::tuple{ReductionStaging::Complete, 6'627, 2'520, 436, 5'120}}) {
    ProgramBuilder b;
    const MidValueId partials = b.input(typed({4, 512}, whole()));  // 4,096 bytes
    const MidValueId sum = b.value(f16_vector(512));                // 1,024 bytes
    b.add(ProgramBuilder::step(primitive::ReducePartials{0, staging}, partials, sum));
    b.program.outputs = {sum};
    const auto estimate = b.analyze();
    ASSERT_TRUE(estimate);
    EXPECT_EQ(estimate->first,
              (ProgramCycles{static_cast<std::uint64_t>(cycles), static_cast<std::uint64_t>(exchange)}));
    EXPECT_EQ(estimate->second.exchange_row_bytes, static_cast<std::uint64_t>(rows));
    // Partials, sum, scratch and rows are all standard memory live at the one step.
    EXPECT_EQ(estimate->second.peak_standard_bytes, static_cast<std::uint64_t>(4'096 + 1'024 + scratch + rows));
    // The scratch counts as one standard allocation.
    EXPECT_EQ(estimate->second.maximum_standard_allocation_bytes, static_cast<std::uint64_t>(std::max(4'096, scratch)));
  }
}

TEST(Analyze, ContiguousOverflowFollowsTheInterleavedPeak) {
  ProgramBuilder b;
  // 100,000 interleaved bytes and 300,000 standard bytes beside a 2-byte output.
  const MidValueId interleaved = b.input(f16_vector(50'000, MemoryClass::Txu21Interleaved));
  const MidValueId standard = b.input(f16_vector(150'000));
  const MidValueId out = b.value(f16_vector(1));
  b.add(ProgramBuilder::kernel(TileKernelSpec::Add{}, {interleaved, standard}, out));
  b.program.outputs = {out};
  const auto estimate = b.analyze();
  ASSERT_TRUE(estimate);
  // Standard 300,002, interleaved 100,000, total 400,002, no rows, largest standard allocation
  // 300,000; the last field is the contiguous overflow computed from 300,000 and 100,000.
  EXPECT_EQ(estimate->second, (MemoryPeaks{300'002, 100'000, 400'002, 0, 300'000, 6'192}));
}

TEST(Analyze, ProgramsThatCannotBeEstimated) {
  ProgramBuilder b;
  const MidValueId in = b.input(f16_vector(64));
  // 64 elements cannot be cut in blocks of 48 without padding.
  const MidValueId unresolvable = b.value(typed({64}, tiled(1, 1, {split(TensorAxis::from_start(0), 1, 48)})));
  const MidValueId out = b.value(f16_vector(64));
  b.program.outputs = {out};

  // The estimate stops at the first operation whose output or operand has no local tensor.
  b.program.operations = {ProgramBuilder::kernel(TileKernelSpec::Gelu{}, {in}, unresolvable)};
  EXPECT_FALSE(b.analyze()) << "output without local tensor";
  b.program.operations = {ProgramBuilder::kernel(TileKernelSpec::Gelu{}, {unresolvable}, out)};
  EXPECT_FALSE(b.analyze()) << "operand without local tensor";
  // An unresolved operator has no price.
  b.program.operations = {MidOperation{txu_codegen::mid::MidOperationKind::Operator{}, {in}, {out}, {}, 0, 0}};
  EXPECT_FALSE(b.analyze()) << "operator";
  // A default kernel without any output.
  b.program.operations = {MidOperation{primitive::Primitive(primitive::Kernel{}), {in}, {}, {}, 0, 0}};
  EXPECT_FALSE(b.analyze()) << "no output";
  // Axis 1 on a rank-1 input.
  b.program.operations = {ProgramBuilder::step(primitive::ReducePartials{1, ReductionStaging::Complete}, in, out)};
  EXPECT_FALSE(b.analyze()) << "reduction over a missing axis";

  // An unresolvable value of a GEMM operand class: its size u64::MAX plus the tail overflows.
  b.program.operations = {
      ProgramBuilder::kernel(TileKernelSpec::Gemm{Precision::f16(), {}, {}, {}, 16, 16}, {unresolvable, in}, out)};
  // Class sizes are computed before any pricing, so the overflow rejects the program before the
  // missing local tensor would.
  EXPECT_FALSE(b.analyze()) << "size overflow";
}

TEST(LocalTensor, LargestShardPerAxis) {
  // Rows [0, 48), [48, 80), [80, 100) padded to 112 over 3 tiles.
  const TensorType rows = typed({100, 8}, tiled(3, 1, {split(TensorAxis::from_start(0), 3, 16, Padding::Zero)}));
  const std::optional<TensorType> local = local_tensor(rows);
  ASSERT_TRUE(local);
  // The first tile's 48 rows are the largest shard; the unsplit axis keeps 8.
  EXPECT_EQ(local->shape, (TensorShape{48, 8}));
  // The format is kept unchanged.
  EXPECT_EQ(local->format, rows.format);
  // A linear layout yields a rank-1 local shape.
  EXPECT_EQ(local_tensor(typed({4, 10}, txu_codegen::testing::linear(3, 8)))->shape, TensorShape{16});
  // 100 cannot split into blocks of 48 without padding, so there is no local tensor.
  EXPECT_FALSE(local_tensor(typed({100}, tiled(1, 1, {split(TensorAxis::from_start(0), 1, 48)}))));
}

TEST(SameDistribution, ComparesPartitioningOnly) {
  using txu_codegen::mid::same_distribution;
  const Layout rows = tiled(2, 1, {split(TensorAxis::from_start(0), 2)});
  const Layout rows_from_end =
      tiled(2, 1, {split(TensorAxis::from_end(2), 2)}, ElementOrder::amp(txu_codegen::mid::layout::AmpOrder::Left),
            MemoryClass::Txu21Interleaved);
  // Element order, memory class, precision and counting the split axis from the end do not matter:
  // from_end(2) on rank 2 is axis 0.
  EXPECT_TRUE(same_distribution(typed({4, 4}, rows), typed({4, 4}, rows_from_end, Precision::f32())));
  // Shapes must match.
  EXPECT_FALSE(same_distribution(typed({4, 4}, rows), typed({4, 8}, rows)));
  // Splitting another axis differs.
  EXPECT_FALSE(
      same_distribution(typed({4, 4}, rows), typed({4, 4}, tiled(2, 1, {split(TensorAxis::from_start(1), 2)}))));
  // Reversed tile numbering of the same partitions.
  const Layout reversed = tiled(4, 1,
                                {split(TensorAxis::from_start(0), 2, 1, Padding::Reject, 2),
                                 split(TensorAxis::from_start(1), 2, 1, Padding::Reject, 1)});
  const Layout ordinary = tiled(4, 1, {split(TensorAxis::from_start(0), 2), split(TensorAxis::from_start(1), 2)});
  EXPECT_FALSE(same_distribution(typed({4, 4}, reversed), typed({4, 4}, ordinary)));
  // Linear layouts never count as the same distribution.
  const TensorType flat = typed({4, 4}, txu_codegen::testing::linear(1, 16));
  EXPECT_FALSE(same_distribution(flat, flat));
}

}  // namespace
}  // namespace txu_codegen::estimate::analysis
