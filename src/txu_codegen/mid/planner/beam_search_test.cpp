/*
 * Tests for region beam-search planning: entry errors from plan_finalists_on, the tile-memory keep
 * rules and shortfall report, consumer layout candidates, planning pool sizing and failure
 * handling, catalogue widening and input formats, finalist counts, debug events and finalist
 * resolution. The end-to-end tests plan a small GEMM, sometimes followed by GeLU, through one
 * shared lazily built pool. The memory tests call the internal helpers directly with hand-built
 * RegionFacts, MemoryPeaks and branches.
 */
#include "txu_codegen/mid/planner/beam_search.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "txu_codegen/estimate/cycles.hpp"
#include "txu_codegen/estimate/cycles/memoized_cost_model.hpp"
#include "txu_codegen/mid/catalogue/catalogue.hpp"
#include "txu_codegen/mid/lower_finalists.hpp"
#include "txu_codegen/mid/planner/internal/beam_search_steps.hpp"
#include "txu_codegen/mid/planner/plan_finalists.hpp"
#include "txu_codegen/testing/debug_print.hpp"
#include "txu_codegen/testing/layout_builders.hpp"
#include "txu_codegen/testing/plan_debug_print.hpp"
#include "zelvor/log.hpp"

namespace txu_codegen::mid::planner {
namespace {

using estimate::cycles::Txu21CostModel;
using estimate::memory::MemoryPeaks;
using layout::Layout;
using layout::Precision;
using layout::TensorFormat;

PlanningPool& test_pool() {
  static PlanningPool pool([] { return create_planning_pool(4); });
  return pool;
}

// Uses the shared pool and the Txu21 cost model, asking for one finalist unless told otherwise.
std::expected<std::vector<MidProgram>, LoweringError> plan(const graph::ComputeGraph& graph,
                                                           const PipelineConfig& config, std::size_t finalists = 1) {
  return plan_finalists_on(test_pool(), graph, config, Txu21CostModel{}, finalists);
}

TEST(PlanFinalists, EntryErrors) {
  graph::ComputeGraph graph;
  const auto a = *graph.host_input("a", {64, 64});
  const auto b = *graph.parameter("b", {64, 64});
  (void)graph.set_outputs({*graph.gemm(a, b)});
  // Tile count 0 is reported before the missing input types.
  EXPECT_EQ(plan(graph, PipelineConfig(0)), std::unexpected(LoweringError::EmptyTileGroup{}));
  // Only a gets a format, so b is reported as the input missing a type.
  const PipelineConfig only_a =
      PipelineConfig(16).with_input(a, TensorFormat{Precision::f16(), Layout::amp_left(64, 16)});
  EXPECT_EQ(plan(graph, only_a), std::unexpected(LoweringError::MissingInputType{b}));
}

// A b with a batch of 2 gives UnsupportedGemmBatching; the [1, 1, 64, 64] b must not give that
// error, though it may still fail for another reason.
TEST(PlanFinalists, GemmBatching) {
  for (const bool batched : {true, false}) {
    graph::ComputeGraph graph;
    const auto a = *graph.host_input("a", {2, 64, 64});
    const auto b = batched ? *graph.parameter("b", {2, 64, 64}) : *graph.parameter("b", {1, 1, 64, 64});
    auto product = graph.gemm(a, b);
    if (!product) continue;  // the graph builder may refuse the shape itself
    (void)graph.set_outputs({*product});
    const PipelineConfig config =
        PipelineConfig(16).with_automatic_input(a, Precision::f16()).with_automatic_input(b, Precision::f16());
    const auto result = plan(graph, config);
    if (batched) {
      EXPECT_EQ(result, std::unexpected(LoweringError::UnsupportedGemmBatching{graph.operations()[0].id}));
    } else {
      // Only rules out the batching error; success or a different error both pass.
      EXPECT_NE(result, std::unexpected(LoweringError::UnsupportedGemmBatching{graph.operations()[0].id}));
    }
  }
}

TEST(PlanFinalists, NoCandidateAndInsufficientMemory) {
  graph::ComputeGraph graph;
  const auto a = *graph.host_input("a", {64, 64});
  const auto b = *graph.parameter("b", {64, 64});
  (void)graph.set_outputs({*graph.gemm(a, b)});
  PipelineConfig config =
      PipelineConfig(16).with_automatic_input(a, Precision::f16()).with_automatic_input(b, Precision::f16());
  PipelineConfig empty = config;
  empty.candidates.clear();
  // With no candidates at all, the error is NoCandidate rather than a memory error.
  EXPECT_EQ(plan(graph, empty), std::unexpected(LoweringError::NoCandidate{graph.operations()[0].id}));

  // A budget no larger than the package support reservation removes every plan in the plan-memory
  // fit: the operation is reported as not fitting tile SRAM, with the smallest region peak among
  // the removed plans, not as having no candidate.
  PipelineConfig tight = config;
  tight.tile_memory_budget = 49'152;
  const auto beyond = plan(graph, tight);
  ASSERT_FALSE(beyond);
  // The error's variant carries the InsufficientMemory payload with the operation and the
  // shortfall.
  const auto* insufficient = std::get_if<LoweringError::InsufficientMemory>(&beyond.error().variant);
  ASSERT_NE(insufficient, nullptr);
  EXPECT_EQ(insufficient->operation, graph.operations()[0].id);
  const LoweringError::MemoryShortfall& shortfall = insufficient->memory;
  EXPECT_EQ(shortfall.standard_reservation, 49'152u);
  // The output alone (64 x 64 F16 over at most 16 tiles) takes 512 bytes per tile.
  EXPECT_GE(shortfall.total, 512u);
  // rfind(prefix, 0) == 0 is a prefix check on the formatted message.
  EXPECT_EQ(beyond.error().message().rfind("operation OperationId(0) has no candidate within tile SRAM (smallest "
                                           "rejected peak: standard ",
                                           0),
            0u);

  // Plans removed for memory that the operation's GEMM plan constraint does not ask for do not count.
  PipelineConfig pinned = tight.with_gemm_plan_constraint(GemmPlanConstraint{.source_operation = 0,
                                                                             .orientation = GemmOrientation::Swapped,
                                                                             .row_partitions = 1,
                                                                             .column_partitions = 1,
                                                                             .inner_partitions = 1,
                                                                             .result_row_partitions = 1,
                                                                             .result_column_partitions = 1,
                                                                             .output_column_block = 1});
  // With the constraint set, the memory-removed plans no longer count toward InsufficientMemory,
  // so the same operation ends as NoCandidate.
  EXPECT_EQ(plan(graph, pinned), std::unexpected(LoweringError::NoCandidate{graph.operations()[0].id}));
}

// An empty span short-circuits to a single initial branch that holds the given state unchanged and
// has no operations.
TEST(BeamSearch, EmptyRegionReturnsItsInitialBranch) {
  graph::ComputeGraph graph;
  const PipelineConfig config(4);
  const Txu21CostModel txu21;
  const estimate::cycles::MemoizedCostModel<Txu21CostModel> model(txu21, 4);
  LoweringState state;
  state.push(testing::typed({4}, testing::whole()), graph::ValueId{0}, std::nullopt);
  // A one-thread pool is enough because an empty region schedules no work.
  auto pool = *zelvor::WorkerPool::create(1, nullptr);
  auto result =
      lower_operation_candidates(std::span<const graph::Operation>{}, std::vector<graph::ValueId>{},
                                 {{graph::ValueId{0}, MidValueId{0}}}, {}, graph, config, model, state, {}, *pool);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ(result->front().state, state);
  EXPECT_TRUE(result->front().operations.empty());
}

TEST(BeamSearch, KeepRuleBoundaries) {
  internal::RegionFacts facts;
  facts.memory_limit = 586'960;
  facts.reservation = 49'152;
  EXPECT_TRUE(internal::fits_tile_memory(MemoryPeaks{0, 424'880, 424'880, 0, 0, 0}, facts));
  EXPECT_FALSE(internal::fits_tile_memory(MemoryPeaks{0, 424'881, 424'881, 0, 0, 0}, facts));
  // 424,880 rounds to 425,984: standard may take 586,960 - 425,984 - 49,152 = 111,824 bytes.
  EXPECT_TRUE(internal::fits_tile_memory(MemoryPeaks{111'824, 424'880, 0, 0, 0, 0}, facts));
  EXPECT_FALSE(internal::fits_tile_memory(MemoryPeaks{111'825, 424'880, 0, 0, 0, 0}, facts));
  // The largest standard allocation: max(424,880 - I, 162,080 - (rows + R)).
  EXPECT_TRUE(internal::fits_tile_memory(MemoryPeaks{0, 0, 0, 0, 424'880, 0}, facts));
  EXPECT_FALSE(internal::fits_tile_memory(MemoryPeaks{0, 0, 0, 0, 424'881, 0}, facts));
  // Rounding up leaves at least 32,768 interleaved, so the first term is at most 392,112 and the
  // second is 112,928; 392,113 exceeds both.
  EXPECT_FALSE(internal::fits_tile_memory(MemoryPeaks{0, 32'768, 0, 0, 392'113, 0}, facts));

  // A branch holding an operation pinned by a GEMM plan constraint is kept anyway, with a warning.
  PipelineConfig config(4);
  BeamBranch branch;
  // Interleaved 500,000 is above the 424,880 window, so fits_tile_memory fails and only the
  // exemption can keep the branch.
  branch.peaks = MemoryPeaks{0, 500'000, 0, 0, 0, 0};
  // The operation's source is graph operation 7, which is what constraint_exempt compares with
  // source_operation.
  branch.operations.push_back(
      MidOperation{MidOperationKind(operators::ConversionPlan{}), {}, {}, graph::OperationId{7}, 0, 0});
  // With no GEMM plan constraints the branch is dropped.
  EXPECT_FALSE(internal::keep_branch(branch, facts, config, graph::OperationId{9}));
  // A constraint naming source operation 7 exempts the branch.
  config.gemm_plan_constraints.push_back(GemmPlanConstraint{7});
  zelvor::log::Capture capture("warn");
  EXPECT_TRUE(internal::keep_branch(branch, facts, config, graph::OperationId{9}));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, zelvor::log::Level::Warn);
  // The event carries the operation passed to keep_branch (9), not the branch's source (7).
  EXPECT_EQ(events[0].field("operation"), "OperationId(9)");
}

// The first peak has the largest total (600,000), so it loses. The other two tie on total and
// interleaved; standard 300,000 < 300,001 picks the second.
TEST(BeamSearch, InsufficientMemoryReportsTheSmallestRejectedPeak) {
  internal::RegionFacts facts;
  facts.reservation = 49'152;
  const std::vector<MemoryPeaks> rejected{MemoryPeaks{10, 500'000, 600'000, 0, 0, 0},
                                          MemoryPeaks{300'000, 100'000, 400'000, 0, 300'000, 0},
                                          MemoryPeaks{300'001, 100'000, 400'000, 0, 0, 0}};
  // The largest standard allocation may be max(424,880 - 131,072, 162,080 - 49,152) = 293,808.
  LoweringError::MemoryShortfall expected{300'000, 49'152, 100'000, 400'000, 300'000 - 293'808};
  EXPECT_EQ(internal::insufficient_memory(graph::OperationId{2}, rejected, facts),
            (LoweringError::InsufficientMemory{.operation = graph::OperationId{2}, .memory = expected}));
}

TEST(ConsumerLayouts, ColumnGroupingAndAttentionLayouts) {
  graph::ComputeGraph graph;
  const auto x = *graph.host_input("x", {1, 64, 256});
  const auto w = *graph.parameter("w", {256, 256});
  const auto q = *graph.gemm(x, w);
  const auto heads = *graph.split_heads(q, 4);
  (void)graph.flash_attention(heads, heads, heads);
  const auto& ops = graph.operations();
  std::map<graph::ValueId, std::size_t> uses{{q, 1}};
  EXPECT_EQ(candidates::grouped_output_layout(ops, 0, ops[0], {1, 64, 256}, uses),
            (std::optional(candidates::ColumnGrouping{16, 4})));
  uses[q] = 2;
  EXPECT_EQ(candidates::grouped_output_layout(ops, 0, ops[0], {1, 64, 256}, uses), std::nullopt);

  // Read as query, key and value by one attention: three layouts; [4, 64, 64] over 16 tiles.
  const PipelineConfig config(16);
  // heads is read as query, key and value by one attention, so three layouts are returned, one per
  // role.
  const auto layouts = candidates::direct_consumer_layouts(ops, 1, heads, {4, 64, 64}, config);
  ASSERT_EQ(layouts.size(), 3u);
  Layout query = Layout::attention_output(4, 4);
  query.order = layout::ElementOrder::amp(layout::AmpOrder::Left);
  EXPECT_EQ(layouts[0], query);
  EXPECT_EQ(layouts[1], Layout::attention_key(4, 1));

  graph::ComputeGraph twice;
  const auto k = *twice.host_input("k", {4, 64, 64});
  const auto qq = *twice.host_input("q", {4, 64, 64});
  (void)twice.flash_attention(qq, k, k);
  // k is read as both key and value of one attention, giving two layouts instead of three.
  EXPECT_EQ(candidates::direct_consumer_layouts(twice.operations(), std::size_t(-1), k, {4, 64, 64}, config).size(),
            2u);
}

TEST(PlanFinalists, PoolSizesAndCreationFailure) {
  // Thread counts from the tests: 16 → 8, 2 → 2 and 0 → 1, so the pool always has at least one
  // thread.
  EXPECT_EQ(planning_pool_threads(16), 8u);
  EXPECT_EQ(planning_pool_threads(2), 2u);
  EXPECT_EQ(planning_pool_threads(0), 1u);
  auto pool = create_planning_pool(16);
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ((*pool)->threads(), 8u);
  std::mutex mutex;
  std::set<std::string> names;
  (*pool)->parallel_for(256, [&](std::size_t) {
    // 16 bytes is the pthread thread-name limit including the terminator.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    std::lock_guard lock(mutex);
    names.insert(name);
  });
  for (const std::string& name : names) EXPECT_TRUE(name.starts_with("txu-plan-")) << name;

  int attempts = 0;
  // The factory counts its calls and always fails with the same message.
  PlanningPool failing([&]() -> std::expected<std::unique_ptr<zelvor::WorkerPool>, std::string> {
    ++attempts;
    return std::unexpected(std::string("no threads today"));
  });
  graph::ComputeGraph graph;
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(plan_finalists_on(failing, graph, PipelineConfig(4), Txu21CostModel{}, 1),
              std::unexpected(LoweringError::PlanningThreads{"no threads today"}));
  }
  // The factory ran once: the second call reports the stored failure without retrying, and both
  // calls return the same PlanningThreads error.
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(LoweringError(LoweringError::PlanningThreads{"no threads today"}).message(),
            "cannot create planning worker pool: no threads today");
}

TEST(PlanFinalists, CatalogueWideningAndInputFormats) {
  graph::ComputeGraph graph;
  const auto a = *graph.host_input("a", {100, 64});
  const auto b = *graph.parameter("b", {64, 64});
  (void)graph.set_outputs({*graph.gemm(a, b)});
  const PipelineConfig config(128);
  // 100 gives the extra tile count 100.
  const PipelineConfig widened = effective_configuration(graph, config);
  // The configured candidates equal the catalogue default here, so effective_configuration widens
  // them.
  EXPECT_GT(widened.candidates.size(), config.candidates.size());
  PipelineConfig changed = config;
  changed.candidates.pop_back();
  EXPECT_EQ(effective_configuration(graph, changed).candidates, changed.candidates);
  PipelineConfig off = config;
  off.shape_aware_candidates = false;
  EXPECT_EQ(effective_configuration(graph, off).candidates, config.candidates);

  PipelineConfig both = config;
  const TensorFormat explicit_format{Precision::f16(), Layout::amp_left(64, 128)};
  both.input_formats[a] = explicit_format;
  both.automatic_inputs[a] = Precision::f32();
  both.automatic_inputs[b] = Precision::f16();
  const auto start = first_lowering_state(graph, both);
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->state.value(MidValueId{0}).tensor_type.format, explicit_format);
  EXPECT_EQ(start->state.automatic_inputs, (std::set<MidValueId>{MidValueId{1}}));
  // b is a parameter, so it is recorded both as an automatic input and among the parameters.
  EXPECT_EQ(start->state.parameters, (std::set<MidValueId>{MidValueId{1}}));
  // An automatic input starts from automatic_input_layout for the configured tile count, here 128.
  EXPECT_EQ(start->state.value(MidValueId{1}).tensor_type.format.layout, automatic_input_layout(128));
  EXPECT_EQ(start->inputs[1].name, "b");
}

TEST(PlanFinalists, FinalistCounts) {
  graph::ComputeGraph graph;
  const auto a = *graph.host_input("a", {64, 64});
  const auto b = *graph.parameter("b", {64, 64});
  (void)graph.set_outputs({*graph.gelu(*graph.gemm(a, b))});
  PipelineConfig config =
      PipelineConfig(16).with_automatic_input(a, Precision::f16()).with_automatic_input(b, Precision::f16());
  config.beam_width = 3;
  // Asking for 0 finalists still yields one program.
  const auto none = plan(graph, config, 0);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(none->size(), 1u);
  const auto many = plan(graph, config, 100);
  ASSERT_TRUE(many.has_value());
  EXPECT_GE(many->size(), 1u);
  // Asking for 100 finalists is capped by beam width 3, and the best finalist is the same as with
  // one.
  EXPECT_LE(many->size(), 3u);
  EXPECT_EQ(many->front(), none->front());

  // Beam width 0 plans as width 1.
  config.beam_width = 0;
  const auto zero = plan(graph, config, 5);
  config.beam_width = 1;
  // Width 0 must produce exactly the same finalists as width 1.
  EXPECT_EQ(zero, plan(graph, config, 5));
}

TEST(PlanFinalists, RetainedBeamAndFinalistEvents) {
  graph::ComputeGraph graph;
  const auto a = *graph.host_input("a", {64, 64});
  const auto b = *graph.parameter("b", {64, 64});
  (void)graph.set_outputs({*graph.gelu(*graph.gemm(a, b))});
  PipelineConfig config =
      PipelineConfig(16).with_automatic_input(a, Precision::f16()).with_automatic_input(b, Precision::f16());
  config.beam_width = 4;
  zelvor::log::Capture capture("txu_codegen::mid::planner=debug");
  const auto planned = plan(graph, config, 1);
  ASSERT_TRUE(planned.has_value());
  std::vector<zelvor::log::CapturedEvent> beams;
  std::vector<zelvor::log::CapturedEvent> finalists;
  std::vector<zelvor::log::CapturedEvent> details;
  for (const auto& event : capture.events()) {
    if (event.message == "retained planning beam") beams.push_back(event);
    if (event.message == "retained operator-plan finalist") finalists.push_back(event);
    if (event.message == "retained operator-plan details") details.push_back(event);
  }
  // One beam event per operation: the GEMM, then the GeLU.
  ASSERT_EQ(beams.size(), 2u);  // one per operation
  EXPECT_EQ(beams[0].field("operation"), "OperationId(0)");
  EXPECT_EQ(beams[0].field("generated_plan_sets"), "1");
  // No operation may retain more branches than the beam width of 4.
  EXPECT_LE(std::stoul(beams[1].field("retained")), 4u);
  ASSERT_EQ(finalists.size(), 1u);
  EXPECT_EQ(finalists[0].level, zelvor::log::Level::Info);
  EXPECT_EQ(finalists[0].field("finalist"), "0");
  EXPECT_EQ(finalists[0].field("estimated_cycles"), std::to_string(planned->front().estimated_cycles));
  // The finalist event reports the active tile counts, here the whole group of 16.
  EXPECT_EQ(finalists[0].field("active_tile_counts"), "[16]");
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].field("finalist"), "0");
}

// resolve_finalists fails the whole call if any finalist cannot be resolved; here a GeLU operator
// carries a BlockedGemm dispatch.
TEST(LowerFinalists, AFinalistThatCannotBeResolvedFailsTheCall) {
  MidProgram fine;
  fine.tile_count = 1;
  MidProgram broken = fine;
  broken.add_value(testing::typed({4, 4}, testing::whole()), graph::ValueId{0});
  broken.add_value(testing::typed({4, 4}, testing::whole()), graph::ValueId{1});
  broken.inputs.push_back(MidInput{"x", MidValueId{0}, false});
  operators::OperatorPlan plan;
  plan.op = operators::MidOperator::Gelu{};
  plan.dispatch = operators::OperatorDispatch::BlockedGemm{};
  plan.requirements.inputs = {{broken.values[0].tensor_type.format}};
  plan.requirements.output = {broken.values[1].tensor_type.format};
  broken.operations.push_back(MidOperation{MidOperationKind(MidOperationKind::Operator{plan, {std::nullopt}, nullptr}),
                                           {MidValueId{0}},
                                           {MidValueId{1}},
                                           graph::OperationId{0},
                                           0,
                                           0});
  broken.outputs = {MidValueId{1}};
  const auto result = resolve_finalists({fine, broken});
  // The failure is InvalidImplementation even though the first finalist is valid.
  EXPECT_EQ(result, std::unexpected(LoweringError::InvalidImplementation{}));
  EXPECT_EQ(result.error().message(), "selected operator implementation is invalid");
  // The valid program alone resolves to one result.
  EXPECT_EQ(resolve_finalists({fine})->size(), 1u);
}

}  // namespace
}  // namespace txu_codegen::mid::planner
