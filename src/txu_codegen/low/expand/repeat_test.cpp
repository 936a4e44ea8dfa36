// Repeat expansion: structure and in-place checks, bindings per tile, iterated element strides,
// and the copies that protect carried initial values read elsewhere.
#include <vector>

#include <gtest/gtest.h>

#include "txu_codegen/low/expand/expand.hpp"
#include "txu_codegen/low/expand/repeat.hpp"
#include "txu_codegen/low/testing/mid_program_builder.hpp"

namespace txu_codegen::low::expand {
namespace {

using graph::BlockOperation;
using graph::BlockOrigin;
using graph::BlockValueId;
using graph::TileGraph;
using mid::MidValueId;
using mid::layout::Precision;
using mid::layout::TensorAxis;
using mid::layout::TensorType;
using testing::MidProgramBuilder;
using txu_codegen::testing::split;
using txu_codegen::testing::tiled;
using txu_codegen::testing::typed;
namespace k = mid::operators::tile_kernel;

// Eight by sixteen elements, split along the axis second from the end into `tiles` shards. With
// the default of two, that gives two shards.
TensorType rows(std::uint16_t tiles = 2) {
  return typed({8, 16}, tiled(tiles, 1, {split(TensorAxis::from_end(2), tiles)}));
}

// Searches the per-value block lists linearly. An unknown value gets a function-local static empty
// list, so the returned reference stays valid after the call.
const std::vector<BlockValueId>& blocks_of(const TileGraph& graph, MidValueId value) {
  for (const auto& entry : graph.value_blocks) {
    if (entry.value == value) return entry.blocks;
  }
  static const std::vector<BlockValueId> none;
  return none;
}

// Returns the first Repeat among the top-level operations only. A repeat nested inside another
// body is not found.
const graph::BlockRepeat& repeat_in(const TileGraph& graph) {
  for (const auto& operation : graph.body) {
    if (const auto* repeat = operation.get_if<BlockOperation::Repeat>()) return *repeat->repeat;
  }
  // Records a non-fatal failure and returns a default-constructed static, so the calling test can
  // keep running.
  ADD_FAILURE() << "no repeat";
  static const graph::BlockRepeat none;
  return none;
}

// A repeat carrying one value through a body of one Gelu over the argument.
struct CarriedLoop {
  // The builder is declared first because the members below call it during their initialisation,
  // which follows declaration order.
  MidProgramBuilder builder{2};
  MidValueId initial = builder.input(rows());
  MidValueId argument = builder.value(rows());
  MidValueId yielded = builder.value(rows());
  MidValueId result = builder.value(rows());
  mid::MidRepeat loop;

  // Without `in_place`, the Gelu writes a fresh `yielded` value. With `yield_argument`, the body
  // has no operations and yields the argument itself.
  CarriedLoop(bool in_place, bool yield_argument = false) {
    loop.carried_count = 1;
    loop.count = 3;
    loop.body.arguments = {argument};
    loop.body.yields = {yield_argument ? argument : yielded};
    if (!yield_argument) {
      // Setting the kernel's first field to 0 makes it write over operand 0, the argument. This is
      // what lets the carried value stay in one storage across iterations.
      mid::primitive::Kernel gelu{in_place ? std::optional<std::size_t>(0) : std::nullopt,
                                  std::vector<mid::primitive::OperandWindow>(1), k::Gelu{}, std::nullopt};
      loop.body.operations.push_back(mid::MidOperation{
          mid::primitive::Primitive(gelu), {argument}, {yielded}, txu_codegen::graph::OperationId{4}});
    }
  }
  // Empty `inputs` or `outputs` fall back to `initial` and `result`. Each call registers the loop
  // in the program and expands the whole program.
  std::expected<std::shared_ptr<const TileGraph>, ExpansionError> expand(std::vector<MidValueId> inputs = {},
                                                                         std::vector<MidValueId> outputs = {}) {
    builder.operation(loop, inputs.empty() ? std::vector<MidValueId>{initial} : inputs,
                      outputs.empty() ? std::vector<MidValueId>{result} : outputs, 9);
    builder.program.outputs.push_back(result);
    return expand_tiles(builder.program);
  }
};

TEST(RepeatExpansion, CarriedValuesMustBeWrittenInPlace) {
  CarriedLoop ordinary(false);
  // The error names the carried value by its position. Here the only carried value, index 0, is
  // produced by a kernel that writes new storage.
  EXPECT_EQ(ordinary.expand().error(), ExpansionError::RepeatRequiresInPlace{0});

  CarriedLoop in_place(true);
  auto graph = in_place.expand();
  ASSERT_TRUE(graph.has_value()) << graph.error().message();
  const TileGraph& g = **graph;
  const graph::BlockRepeat& repeat = repeat_in(g);
  // There is one binding per tile, because `rows()` puts one shard of each value on each of the
  // two tiles.
  ASSERT_EQ(repeat.bindings.size(), 2u);
  for (std::uint16_t t = 0; t < 2; ++t) {
    const graph::RepeatCarried& carried = repeat.bindings[t].carried.at(0);
    EXPECT_EQ(carried.initial, blocks_of(g, in_place.initial)[t]);
    // The argument, the in-place yield and the result all end up in the storage of the tile's
    // initial block. The loop therefore runs without copying between iterations.
    EXPECT_EQ(g.values[carried.argument.index].origin, BlockOrigin::shared_storage(carried.initial));
    EXPECT_EQ(g.values[carried.yielded.index].origin, BlockOrigin::in_place(carried.argument));
    EXPECT_EQ(g.values[carried.result.index].origin, BlockOrigin::shared_storage(carried.initial));
  }
  // The iteration count and the provenance are carried over from the mid-level repeat. The
  // provenance value is the repeat's output, not its input.
  EXPECT_EQ(repeat.count, 3u);
  EXPECT_EQ(repeat.provenance.reason, graph::WorkReason::Repeat);
  EXPECT_EQ(repeat.provenance.value, in_place.result);
  // Checkpoints only at the top level: none inside the body, one after the repeat.
  for (const auto& operation : repeat.body) {
    EXPECT_FALSE(operation.is<BlockOperation::Checkpoint>());
  }
  EXPECT_TRUE(g.body.back().is<BlockOperation::Checkpoint>());

  // Yielding the argument unchanged is accepted without any kernel, because the yield trivially
  // aliases the argument.
  CarriedLoop identity(false, true);
  auto same = identity.expand();
  ASSERT_TRUE(same.has_value());
  const auto& carried = repeat_in(**same).bindings[0].carried[0];
  EXPECT_EQ(carried.yielded, carried.argument);
  EXPECT_EQ((*same)->values[carried.argument.index].origin, BlockOrigin::shared_storage(carried.initial));
}

TEST(RepeatExpansion, OnlyTheFirstArgumentShardOfATileIsBound) {
  // A linear layout deals rows 0 and 1 to tile 0 and rows 2 and 3 to tile 1.
  MidProgramBuilder builder(2);
  // The linear layout creates four argument shards, two per tile, as the existing comment
  // describes.
  const auto dealt = typed({4, 16}, txu_codegen::testing::linear(2, 16));
  const MidValueId initial = builder.input(dealt);
  const MidValueId argument = builder.value(dealt);
  const MidValueId result = builder.value(dealt);
  mid::MidRepeat loop;
  loop.carried_count = 1;
  loop.count = 2;
  loop.body.arguments = {argument};
  loop.body.yields = {argument};
  builder.operation(loop, {initial}, {result});
  builder.program.outputs = {result};
  auto graph = expand_tiles(builder.program);
  ASSERT_TRUE(graph.has_value()) << graph.error().message();
  const auto& argument_blocks = blocks_of(**graph, argument);
  ASSERT_EQ(argument_blocks.size(), 4u);
  const auto& bindings = repeat_in(**graph).bindings;
  ASSERT_EQ(bindings[0].carried.size(), 1u);
  EXPECT_EQ(bindings[0].carried[0].argument, argument_blocks[0]);
  // Tile 1's binding uses shard 2, its first shard. Tile 0's binding uses shard 0.
  EXPECT_EQ(bindings[1].carried[0].argument, argument_blocks[2]);
  // A second shard on the same tile is not bound. It keeps its own origin instead of sharing the
  // initial value's storage.
  EXPECT_EQ((*graph)->values[argument_blocks[1].index].origin, BlockOrigin::value(argument.index));
}

TEST(RepeatExpansion, InitialValuesFromAliasingCopiesKeepTheirStorage) {
  MidProgramBuilder builder(2);
  const MidValueId source = builder.input(rows());
  const MidValueId copied = builder.value(rows());
  const MidValueId argument = builder.value(rows());
  const MidValueId result = builder.value(rows());
  // An aliasing Materialize. Because `copied` is carried by the repeat, it must not become a view
  // of `source`.
  builder.primitive(mid::primitive::Materialize{{}, true}, {source}, {copied});
  mid::MidRepeat loop;
  loop.carried_count = 1;
  loop.count = 2;
  loop.body.arguments = {argument};
  loop.body.yields = {argument};
  builder.operation(loop, {copied}, {result});
  builder.program.outputs = {result};
  auto graph = expand_tiles(builder.program);
  ASSERT_TRUE(graph.has_value()) << graph.error().message();
  for (BlockValueId block : blocks_of(**graph, copied)) {
    // The copy output keeps its own origin rather than aliasing the source. This gives the repeat
    // storage it can overwrite.
    EXPECT_EQ((*graph)->values[block.index].origin, BlockOrigin::value(copied.index));
  }
  // The copies are local copies; this test expects exactly two of them.
  EXPECT_EQ((*graph)->local_copies.size(), 2u);
  EXPECT_EQ(repeat_in(**graph).bindings[0].carried[0].initial, blocks_of(**graph, copied)[0]);
}

TEST(RepeatExpansion, StructureMismatchAndTilesWithoutShards) {
  CarriedLoop broken(true);
  // Clearing the yields leaves one argument with zero yields. This mismatch is reported as
  // InvalidRepeat before anything is lowered.
  broken.loop.body.yields.clear();
  EXPECT_EQ(broken.expand().error(), ExpansionError::InvalidRepeat{});

  // The argument lives on tile 0 only; tile 1 still gets an (empty) binding.
  MidProgramBuilder builder(2);
  // The whole() layout keeps the value as a single shard, which lands on tile 0 per the comment
  // above.
  const auto one_tile = typed({8, 16}, txu_codegen::testing::whole());
  const MidValueId initial = builder.input(one_tile);
  const MidValueId argument = builder.value(one_tile);
  const MidValueId result = builder.value(one_tile);
  mid::MidRepeat loop;
  loop.carried_count = 1;
  loop.count = 2;
  loop.body.arguments = {argument};
  loop.body.yields = {argument};
  builder.operation(loop, {initial}, {result});
  builder.program.outputs = {result};
  auto graph = expand_tiles(builder.program);
  ASSERT_TRUE(graph.has_value());
  const auto& bindings = repeat_in(**graph).bindings;
  ASSERT_EQ(bindings.size(), 2u);
  // Tile 1 still gets a binding, with all three lists empty and 1 in its last field, so bindings
  // stay indexed by tile.
  EXPECT_EQ(bindings[1], (graph::BlockRepeatBinding{{}, {}, {}, 1}));
  EXPECT_EQ(bindings[0].carried.size(), 1u);
}

// A repeat over a sequence of two values whose body multiplies the element with a weight.
std::expected<std::shared_ptr<const TileGraph>, ExpansionError> sequence_loop(TensorType first, TensorType second,
                                                                              bool gemm) {
  // One tile, so every value has a single shard and the single binding is bindings[0].
  MidProgramBuilder builder(1);
  const MidValueId a = builder.input(first, true);
  const MidValueId b = builder.input(second, true);
  const MidValueId element = builder.value(first);
  const MidValueId weight = builder.input(typed({16, 16}, txu_codegen::testing::whole()), true);
  const MidValueId weight_argument = builder.value(typed({16, 16}, txu_codegen::testing::whole()));
  const MidValueId product = builder.value(typed({8, 16}, txu_codegen::testing::whole()));
  mid::MidRepeat loop;
  // No carried values: one invariant (the weight) and one sequence, {a, b}, whose elements are
  // bound to `element` one per iteration.
  loop.invariant_count = 1;
  loop.count = 2;
  loop.sequences = {{a, b}};
  // Arguments list the invariants before the iterated element. The carried-value test further down
  // shows that carried values come before invariants.
  loop.body.arguments = {weight_argument, element};
  if (gemm) {
    // `element` is the GEMM's left operand and `weight_argument` its right. The left operand
    // raises the element's storage requirement.
    mid::primitive::Kernel kernel{
        std::nullopt, std::vector<mid::primitive::OperandWindow>(2), k::Gemm{Precision::f16(), {}, {}, {}, 16, 16},
        mid::primitive::Contraction{TensorAxis::from_end(1), TensorAxis::from_end(2), TensorAxis::from_end(1)}};
    loop.body.operations.push_back(
        mid::MidOperation{mid::primitive::Primitive(kernel), {element, weight_argument}, {product}, std::nullopt});
  }
  // The repeat has no outputs. Only the weight is passed explicitly, while the sequence supplies
  // the elements.
  builder.operation(loop, {weight}, {});
  return expand_tiles(builder.program);
}

TEST(RepeatExpansion, IteratedElementsNeedEqualStrides) {
  const auto f16 = typed({8, 16}, txu_codegen::testing::whole());
  const auto f32 = typed({8, 16}, txu_codegen::testing::whole(), Precision::f32());
  auto equal = sequence_loop(f16, f16, false);
  ASSERT_TRUE(equal.has_value()) << equal.error().message();
  const auto& iterated = repeat_in(**equal).bindings[0].iterated.at(0);
  EXPECT_EQ(iterated.blocks.size(), 2u);
  // An f16 8×16 element stores 128 elements of 2 bytes, so consecutive elements are 256 bytes
  // apart.
  EXPECT_EQ(iterated.stride, 256u);
  // Eight is the alignment used when no body operation asks for more. The Gelu-only body in the
  // storage test below gives the same value.
  EXPECT_EQ(iterated.alignment, 8u);
  EXPECT_EQ(repeat_in(**equal).bindings[0].invariants.size(), 1u);
  // An f32 second element has a different stride from the f16 first one, so sequence 0 is
  // rejected.
  EXPECT_EQ(sequence_loop(f16, f32, false).error(), ExpansionError::InvalidIteratedBlocks{0});

  // A GEMM reading the element as its left operand needs 32-byte alignment and a 16-byte tail.
  auto product = sequence_loop(f16, f16, true);
  ASSERT_TRUE(product.has_value()) << product.error().message();
  const auto& aligned = repeat_in(**product).bindings[0].iterated.at(0);
  EXPECT_EQ(aligned.alignment, 32u);
  // 256 plus the 16-byte tail is 272, and the next multiple of 32 is 288 (9 × 32).
  EXPECT_EQ(aligned.stride, 288u);  // 256 + 16, rounded up to 32
}

TEST(RepeatExpansion, StorageRequirementsAndAliasProof) {
  const MidValueId a{0}, t{1}, y{2};
  std::vector<mid::MidOperation> body;
  // Both kernels overwrite operand 0. The chain a → t → y therefore makes y land in a's storage.
  mid::primitive::Kernel in_place{0, std::vector<mid::primitive::OperandWindow>(1), k::Gelu{}, std::nullopt};
  body.push_back({mid::primitive::Primitive(in_place), {a}, {t}, std::nullopt});
  body.push_back({mid::primitive::Primitive(in_place), {t}, {y}, std::nullopt});
  // The alias proof follows the in-place chain backwards through both operations, from y to t to
  // a.
  EXPECT_TRUE(repeat::value_can_alias(y, a, body));
  // Value 7 appears in no operation, so no chain reaches it.
  EXPECT_FALSE(repeat::value_can_alias(y, MidValueId{7}, body));
  // Kernels that only overwrite `a` in place add nothing beyond the default alignment of 8 and no
  // tail.
  EXPECT_EQ(repeat::body_storage_requirement(a, body), (std::pair<std::uint32_t, std::uint32_t>{8, 0}));
  mid::operators::ConversionPlan conversion;
  conversion.input.alignment = 64;
  conversion.input.access_tail_bytes = 4;
  body.push_back({conversion, {a}, {MidValueId{3}}, std::nullopt});
  // The conversion reads `a` with alignment 64 and a 4-byte tail. These replace the Gelu-only
  // result of 8 and 0.
  EXPECT_EQ(repeat::body_storage_requirement(a, body), (std::pair<std::uint32_t, std::uint32_t>{64, 4}));
}

TEST(RepeatExpansion, CarriedInitialValuesReadElsewhereAreCopiedFirst) {
  struct Case {
    const char* name;
    // Because a carried value's storage is overwritten in place, any other reader of the same
    // initial value must get a copy.
    int variant;  // 0 read after the repeat, 1 carried twice, 2 carried and invariant, 3 alone
  };
  const Case cases[] = {{"read after", 0}, {"carried twice", 1}, {"carried and invariant", 2}, {"alone", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MidProgramBuilder builder(1);
    const auto type = typed({8, 16}, txu_codegen::testing::whole());
    const MidValueId initial = builder.input(type);
    mid::MidRepeat loop;
    loop.count = 2;
    std::vector<MidValueId> inputs;
    std::vector<MidValueId> results;
    // Variant 1 passes `initial` as two carried values, each yielding its own argument unchanged.
    const std::size_t carried = c.variant == 1 ? 2 : 1;
    for (std::size_t j = 0; j < carried; ++j) {
      const MidValueId argument = builder.value(type);
      loop.body.arguments.push_back(argument);
      loop.body.yields.push_back(argument);
      inputs.push_back(initial);
      results.push_back(builder.value(type));
    }
    loop.carried_count = carried;
    // The invariant argument is appended after the carried arguments, and `initial` after the
    // carried inputs, keeping the two lists in step.
    if (c.variant == 2) {
      loop.invariant_count = 1;
      loop.body.arguments.push_back(builder.value(type));
      inputs.push_back(initial);
    }
    builder.operation(loop, inputs, results);
    builder.program.outputs = results;
    // A Gelu that reads `initial` after the repeat. Overwriting `initial` in place would change
    // what that later kernel sees.
    if (c.variant == 0) {
      const MidValueId later = builder.value(type);
      builder.kernel(k::Gelu{}, {initial}, later, 1);
      builder.program.outputs.push_back(later);
    }
    auto graph = expand_tiles(builder.program);
    ASSERT_TRUE(graph.has_value()) << graph.error().message();
    const TileGraph& g = **graph;
    // Single tile, so bindings[0] holds every carried value.
    const auto& bound = repeat_in(g).bindings[0].carried;
    const BlockValueId original = blocks_of(g, initial)[0];
    // The check uses the last carried value. In variant 1 only the later use of `initial` is
    // copied.
    const BlockValueId last = bound.back().initial;
    // With no other reader, the repeat binds the input block directly and no copy is made.
    if (c.variant == 3) {
      EXPECT_EQ(last, original);
      EXPECT_TRUE(g.local_copies.empty());
      continue;
    }
    // The protected initial value is a scratch block filled from the original by a local copy.
    // That copy is the first operation of the top-level body, so it runs before the loop.
    EXPECT_NE(last, original);
    EXPECT_EQ(g.values[last.index].origin, BlockOrigin::scratch());
    ASSERT_FALSE(g.local_copies.empty());
    EXPECT_EQ(g.local_copies.back().source, original);
    EXPECT_EQ(g.local_copies.back().destination, last);
    EXPECT_TRUE(g.body.front().is<BlockOperation::LocalCopy>());
    // The first carried use keeps the original block, and only the second reader gets a copy.
    if (c.variant == 1) {
      EXPECT_EQ(bound.front().initial, original);
    }
  }
}

}  // namespace
}  // namespace txu_codegen::low::expand
