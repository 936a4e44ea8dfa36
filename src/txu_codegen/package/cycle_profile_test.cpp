// Cycle-profile instrumentation: step cutting, sample slots, descriptions, inactive tiles and the
// profile bindings, decoded back through the package's profile report.
#include "txu_codegen/package/cycle_profile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "txu_codegen/place/testing/low_program_builder.hpp"
#include "zelvor/little_endian.hpp"

namespace txu_codegen::package {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;
using txu_package::ProfileMetadata;
using txu_package::ProfileStepKind;
using Builder = place::testing::LowProgramBuilder;
using low::graph::WorkProvenance;
using low::graph::WorkReason;

// Sample base shared by the tests; each sample slot is one 4-byte word, so slots sit at base, base
// + 4, base + 8 and so on.
constexpr std::uint32_t base = 0x60000;

// The value stays empty when `value` is nullopt; such steps then carry no "value" metadata, as
// kernel run 2 below shows, where "kernelSpec" follows "reason" directly.
WorkProvenance provenance(std::uint32_t operation, std::optional<std::uint32_t> value, WorkReason reason) {
  WorkProvenance result{txu_codegen::graph::OperationId{operation}, std::nullopt, reason};
  if (value) result.value = mid::MidValueId{*value};
  return result;
}

// Gives kernel run `run` of `program` its own metadata.
void set_kernel(low::LowProgram& program, std::uint32_t run, WorkProvenance origin,
                mid::operators::TileKernelSpec spec) {
  // The graph is held through a shared pointer to const, so it is copied, edited and swapped back
  // in; the run keeps its operands, output and requirements and only its provenance and spec
  // change.
  auto graph = *program.graph;
  auto& target = graph.kernel_runs[run];
  target = low::graph::KernelRun::create(origin, spec, target.operands, target.output, target.requirements());
  program.graph = std::make_shared<const low::graph::TileGraph>(std::move(graph));
}

// Uses the same copy-edit-replace pattern as set_kernel, because the tile graph cannot be changed
// in place.
void set_phase_provenance(low::LowProgram& program, std::uint32_t phase, WorkProvenance origin) {
  auto graph = *program.graph;
  graph.exchange_phases[phase].provenance = origin;
  program.graph = std::make_shared<const low::graph::TileGraph>(std::move(graph));
}

// The symbol becomes the step's kind_name in the plan, as in "zelvor_gelu" below; the address and
// the remaining fields do not matter to profiling.
TileStep compute(std::string symbol) { return ComputeStep{std::move(symbol), TileAddress::fixed(0), {}, {}, {}, {}}; }
// An active exchange becomes an Exchange step; an inactive one becomes a Sync step on a tile in
// the graph and an Idle step on a tile outside it.
TileStep exchange(bool active) {
  ExchangeStep step;
  step.active = active;
  return step;
}

// Reads the start slot of whichever step alternative is held; nullopt means no sample was written
// before that item.
std::optional<std::uint32_t> start_of(const TileStep& step) {
  return std::visit([](const auto& s) { return s.start_sample; }, step.value);
}
// Reads the end slot in the same way; only a tile's last step gets one, because each later start
// doubles as the earlier step's end.
std::optional<std::uint32_t> end_of(const TileStep& step) {
  return std::visit([](const auto& s) { return s.end_sample; }, step.value);
}

// [kernel A, kernel A', exchange 3, local copy, kernel B] on tile 0; tile 1 has exchange 3 only.
struct FiveItems {
  // Built with two tiles and then edited so that its kernel runs and phase 3 carry the provenance
  // the expectations name.
  low::LowProgram program;
  // Indexed by phase id, so it needs at least four entries for phase 3 to be found.
  std::vector<ExchangePhaseProfile> phases;

  FiveItems() {
    Builder b(2);
    // Two 4x6 inputs give the "input0Elements" and "input1Elements" values of 24 in kernel A's
    // metadata.
    auto const x = b.shaped(0, {4, 6});
    auto const y = b.shaped(0, {4, 6});
    // The 64-element outputs z and w are where "outputElements" of 64 comes from.
    auto const z = b.block(0, 64);
    auto const w = b.block(0, 64);
    // The only buffer on tile 1; it is the receiver in phase 3.
    auto const r = b.block(1, 16);
    auto const a = b.kernel({x, y}, z);
    auto const a2 = b.kernel({x}, z);
    auto const kb = b.kernel({x}, w);
    // Three empty phases take ids 0 to 2, so the next phase gets id 3 and region 0x80000000 + 3.
    for (int i = 0; i < 3; ++i) b.exchange({});
    auto const phase = b.exchange({{r, {z}}});
    b.add(0, a);
    b.add(0, a2);
    // Tile 1 gets phase 3 as well, so its work list holds one step and its binding slice is 8
    // bytes.
    b.add_everywhere(phase);
    // A 12-byte contiguous copy, which shows up as "bytes" 12 and "pattern" Contiguous.
    b.add(0, b.copy(z, w, 12));
    b.add(0, kb);
    program = b.build();
    // Kernel runs 0 and 1 get equal provenance and spec, so they merge into one step with
    // "invocations" 2.
    set_kernel(program, 0, provenance(7, 9, WorkReason::OperatorKernel), mid::operators::TileKernelSpec::Gelu{});
    set_kernel(program, 1, provenance(7, 9, WorkReason::OperatorKernel), mid::operators::TileKernelSpec::Gelu{});
    // A different operation and spec keep kernel run 2 apart from the Gelu step, and its lack of a
    // value drops the "value" entry.
    set_kernel(program, 2, provenance(8, std::nullopt, WorkReason::PrecisionCast),
               mid::operators::TileKernelSpec::Add{});
    set_phase_provenance(program, 3, provenance(2, std::nullopt, WorkReason::OperatorInputs));
    // Phases 0 to 2 stay empty; only phase 3 is read, because only phase 3 is in tile 0's list.
    phases.resize(4);
    // This count comes back as the exchange step's aux_b.
    phases[3].scheduled_cycles = 640;
    // There is one list per logical tile: tile 0 has a single Send activity and tile 1 has none,
    // and tile 0's list is copied into the step.
    phases[3].activities = {{{txu_package::ProfileActivityKind::Send, 10, 30, 4, true}}, {}};
  }
};

TEST(Profile, FiveItemsMakeFourStepsWithTheirSamples) {
  FiveItems const f;
  // The five items cut into four steps: [A, A'] merged, then the exchange, the copy and B.
  EXPECT_EQ(profile_step_count(f.program, f.program.tiles[0]), 4u);
  // There is one finalized step per work item, not per profile step, so the merged pair still has
  // two entries.
  std::vector<TileStep> steps = {compute("zelvor_gelu"), compute("zelvor_gelu"), exchange(true),
                                 compute("zelvor_static_copy_u32"), compute("zelvor_add")};
  // Logical tile 0 is instrumented under physical tile 2, and the plan is named after the physical
  // tile.
  auto const plan = instrument_profile(f.program, f.phases, 0, 2, steps, base);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->tile, 2u);
  ASSERT_EQ(plan->steps.size(), 4u);

  // Samples go on the first item of each step: A gets base, A' gets nothing, and the later steps
  // follow at 4-byte strides up to base + 12.
  EXPECT_THAT(start_of(steps[0]), Optional(base));
  EXPECT_EQ(start_of(steps[1]), std::nullopt);
  EXPECT_THAT(start_of(steps[2]), Optional(base + 4));
  EXPECT_THAT(start_of(steps[3]), Optional(base + 8));
  EXPECT_THAT(start_of(steps[4]), Optional(base + 12));
  // Four steps use five slots (base to base + 16), because only the last item records an end; that
  // makes the 20-byte slice below.
  EXPECT_THAT(end_of(steps[4]), Optional(base + 16));
  EXPECT_EQ(end_of(steps[0]), std::nullopt);

  const auto& a = plan->steps[0];
  EXPECT_EQ(a.index, 0u);
  // For non-exchange steps the region is the index of the step's first item in the list: A is item
  // 0, the copy is item 3 and B is item 4.
  EXPECT_EQ(a.region, 0u);
  EXPECT_EQ(a.kind, ProfileStepKind::Work);
  EXPECT_EQ(a.kind_name, "zelvor_gelu");
  // The label is built from the provenance's operation id, here 7.
  EXPECT_EQ(a.label, "operation.7");
  EXPECT_THAT(a.metadata, ElementsAre(ProfileMetadata{"reason", "OperatorKernel"}, ProfileMetadata{"value", "9"},
                                      ProfileMetadata{"kernelSpec", "Gelu"}, ProfileMetadata{"outputElements", "64"},
                                      ProfileMetadata{"input0Elements", "24"}, ProfileMetadata{"input1Elements", "24"},
                                      ProfileMetadata{"invocations", "2"}));

  // The exchange is the second profile step, so its index is 1 even though it is the third item.
  const auto& x = plan->steps[1];
  EXPECT_EQ(x.index, 1u);
  // The region is 0x80000000 plus phase id 3.
  EXPECT_EQ(x.region, 0x80000003u);
  EXPECT_EQ(x.kind, ProfileStepKind::Exchange);
  EXPECT_EQ(x.kind_name, "exchange");
  EXPECT_EQ(x.label, "operation.2");
  EXPECT_EQ(x.aux_b, 640u);
  EXPECT_EQ(x.activities, f.phases[3].activities[0]);
  EXPECT_THAT(x.metadata,
              ElementsAre(ProfileMetadata{"reason", "OperatorInputs"}, ProfileMetadata{"invocations", "1"}));

  const auto& c = plan->steps[2];
  EXPECT_EQ(c.region, 3u);
  EXPECT_EQ(c.kind_name, "zelvor_static_copy_u32");
  // Without its own provenance the copy borrows the label of the next kernel run; the trailing
  // copy in the sync test shows that with none following, the label stays empty.
  EXPECT_EQ(c.label, "operation.8");  // from the kernel run that follows
  EXPECT_THAT(c.metadata, ElementsAre(ProfileMetadata{"reason", "LocalCopy"}, ProfileMetadata{"bytes", "12"},
                                      ProfileMetadata{"pattern", "Contiguous"}, ProfileMetadata{"invocations", "1"}));

  const auto& k = plan->steps[3];
  EXPECT_EQ(k.index, 3u);
  EXPECT_EQ(k.region, 4u);
  EXPECT_EQ(k.label, "operation.8");
  // PrecisionCast comes from kernel run 2's provenance; because that provenance has no value,
  // "kernelSpec" is the second entry.
  EXPECT_EQ(k.metadata.front(), (ProfileMetadata{"reason", "PrecisionCast"}));
  EXPECT_EQ(k.metadata[1], (ProfileMetadata{"kernelSpec", "Add"}));

  // The slice of the five items is 20 bytes; tile 1 (one exchange) takes 8 after it.
  std::vector<std::uint16_t> const logical = {0, 1};
  auto const binding = profile_binding(f.program, logical, base);
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->name, "profile.cycles");
  EXPECT_EQ(binding->element_type, "u32");
  // There are five words for tile 0 plus two for tile 1.
  EXPECT_THAT(binding->shape, ElementsAre(7u));
  // Tile 1's slice starts at byte 20 of the output, directly after tile 0's, and both are read at
  // the same sample base.
  EXPECT_THAT(binding->slices,
              ElementsAre(txu_package::RegionSlice{0, base, 0, 20}, txu_package::RegionSlice{1, base, 20, 8}));

  // The package's report pairs each step with its counters.
  txu_package::Application application;
  // The completion word comes first, so the profile counters start at output byte 4.
  application.outputs = {txu_package::Binding{"completion", "u32", {1}, {{0, 0x58000, 0, 4}}}, *binding};
  application.profile_tiles = {*plan};
  // The binding names physical tile 0, while the plan was built for physical tile 2, so the tile
  // is renamed to match.
  application.profile_tiles[0].tile = 0;
  std::vector<std::uint8_t> output;
  // The output holds completion 1, tile 0's five samples 100, 150, 400, 420 and 500, then tile 1's
  // samples 7 and 9.
  for (std::uint32_t value : {1u, 100u, 150u, 400u, 420u, 500u, 7u, 9u}) zelvor::little_endian::append(output, value);
  auto const report = application.profile_report(output, 1000);
  ASSERT_TRUE(report) << report.error().message();
  // Only one plan is registered, so tile 1's counters produce no report tile.
  ASSERT_EQ(report->tiles.size(), 1u);
  const auto& samples = report->tiles[0].samples;
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ(samples[0].step, plan->steps[0]);
  EXPECT_EQ(samples[0].start, 100u);
  // Step 0's end is the next slot, which is step 1's start: 150.
  EXPECT_EQ(samples[0].end, 150u);
  EXPECT_EQ(samples[3].start, 420u);
  // The last step reads slots 3 and 4: 420 and 500.
  EXPECT_EQ(samples[3].end, 500u);
}

TEST(Profile, MergeRules) {
  Builder b(1);
  auto const s = b.block(0, 256);
  auto const d = b.block(0, 256);
  // Items 0 to 3 are copies (local copies 0 to 3) and items 4 to 7 are kernel runs 0 to 3.
  std::vector<low::TileWork> items = {b.copy(s, d, 16), b.copy(s, d, 16), b.copy(s, d, 16), b.copy(s, d, 32),
                                      b.kernel({s}, d), b.kernel({s}, d), b.kernel({s}, d), b.kernel({s}, d)};
  for (const auto& item : items) b.add(0, item);
  low::LowProgram program = b.build();
  {
    auto graph = *program.graph;
    // Copy 1 keeps its 16 bytes but becomes strided, so only its pattern differs from copies 0 and
    // 2.
    graph.local_copies[1].pattern = low::copy::CopyPattern::Strided{2, 8, 16, 8};
    program.graph = std::make_shared<const low::graph::TileGraph>(std::move(graph));
  }
  set_kernel(program, 0, provenance(1, 1, WorkReason::OperatorKernel), mid::operators::TileKernelSpec::Gelu{});
  set_kernel(program, 1, provenance(1, 1, WorkReason::OperatorKernel), mid::operators::TileKernelSpec::Gelu{});
  set_kernel(program, 2, provenance(1, 2, WorkReason::OperatorKernel), mid::operators::TileKernelSpec::Gelu{});
  set_kernel(program, 3, provenance(1, 2, WorkReason::OperatorKernel), mid::operators::TileKernelSpec::Add{});
  // Resolves a work item against the edited graph, so each ref sees the changed pattern and
  // provenance.
  auto const ref = [&](std::size_t i) { return program.resolve(items[i]); };

  struct Case {
    std::size_t earlier, later;
    bool merges;
  };
  for (const Case& c : {Case{0, 2, true},   // equal contiguous copies
                        Case{0, 1, false},  // contiguous and strided of one size
                        Case{1, 1, true},   // equal strided copies
                        Case{0, 3, false},  // sizes differ
                        Case{4, 5, true},   // equal spec and provenance
                        Case{5, 6, false},  // provenance value differs
                        Case{6, 7, false},  // spec differs
                        Case{0, 4, false}}) {
    EXPECT_EQ(profile_work_can_merge(ref(c.earlier), ref(c.later)), c.merges) << c.earlier << " " << c.later;
  }
  auto const phase = low::TileWork::exchange(low::graph::ExchangePhaseId{0});
  auto const repeat = low::TileWork::repeat(0);
  // These refs carry no resolved data, which is enough because exchange and repeat kinds never
  // merge, not even with themselves.
  low::TileWorkRef const phase_ref{phase.kind, 0, 0, nullptr, nullptr, nullptr};
  low::TileWorkRef const repeat_ref{repeat.kind, 0, 0, nullptr, nullptr, nullptr};
  EXPECT_FALSE(profile_work_can_merge(phase_ref, phase_ref));
  EXPECT_FALSE(profile_work_can_merge(repeat_ref, repeat_ref));
  // Copy | strided copy | copy | 32-byte copy | two equal kernels | kernel | kernel.
  EXPECT_EQ(profile_step_count(program, program.tiles[0]), 7u);
}

TEST(Profile, SyncStepsTrailingCopiesAndEmptyTiles) {
  // Tile 0 gets a phase and a copy, tile 1 only the phase, and tile 2 nothing.
  Builder b(3);
  auto const s = b.block(0, 64);
  auto const d = b.block(0, 64);
  auto const phase = b.exchange({});
  b.add(0, phase);
  b.add(0, b.copy(s, d, 8));
  b.add(1, phase);
  low::LowProgram program = b.build();
  set_phase_provenance(program, 0, provenance(4, 5, WorkReason::OperatorInputs));
  // The single phase profile has 0 cycles and no activities, so the sync step's aux_b is 0 and its
  // activities are empty.
  std::vector<ExchangePhaseProfile> const phases(1);

  // Passing an inactive exchange on a tile in the graph turns the phase step into a Sync step.
  std::vector<TileStep> steps = {exchange(false), compute("zelvor_static_copy_u32")};
  auto const plan = instrument_profile(program, phases, 0, 0, steps, base);
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->steps.size(), 2u);
  const auto& sync = plan->steps[0];
  EXPECT_EQ(sync.kind, ProfileStepKind::Sync);
  EXPECT_EQ(sync.kind_name, "sync");
  EXPECT_EQ(sync.region, 0x80000000u);
  EXPECT_EQ(sync.aux_b, 0u);
  EXPECT_TRUE(sync.activities.empty());
  EXPECT_EQ(sync.label, "operation.4");
  // The reason becomes ExchangeBarrier instead of the phase's OperatorInputs, while its value 5
  // and operation 4 are kept.
  EXPECT_THAT(sync.metadata, ElementsAre(ProfileMetadata{"reason", "ExchangeBarrier"}, ProfileMetadata{"value", "5"},
                                         ProfileMetadata{"invocations", "1"}));
  const auto& copy = plan->steps[1];
  EXPECT_EQ(copy.label, "");
  EXPECT_THAT(copy.metadata,
              ElementsAre(ProfileMetadata{"reason", "LocalCopy"}, ProfileMetadata{"bytes", "8"},
                          ProfileMetadata{"pattern", "Contiguous"}, ProfileMetadata{"invocations", "1"}));

  std::vector<TileStep> none;
  // A tile with no work and no steps gives an empty plan rather than an error.
  auto const empty = instrument_profile(program, phases, 2, 2, none, base);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->steps.empty());
  std::vector<std::uint16_t> const logical = {0, 1, 2};
  auto const binding = profile_binding(program, logical, base);
  ASSERT_TRUE(binding);
  // Tile 0's two steps take 3 words (12 bytes) and tile 1's one step takes 8; tile 2 has no steps
  // and so gets no slice.
  EXPECT_THAT(binding->slices,
              ElementsAre(txu_package::RegionSlice{0, base, 0, 12}, txu_package::RegionSlice{1, base, 12, 8}));
  EXPECT_THAT(binding->shape, ElementsAre(5u));
}

TEST(Profile, InactiveTilesFollowTileZerosPhasesAndRepeatsAsIdleSteps) {
  Builder b(2);
  auto const s = b.block(0, 64);
  auto const d = b.block(0, 64);
  auto const phase = b.exchange({});
  low::RepeatRun run;
  run.count = 3;
  run.provenance = provenance(6, std::nullopt, WorkReason::Repeat);
  auto const repeat = b.repeat(run);
  // The kernel and copy on tile 0 are dropped from what an inactive tile follows; only the phase
  // and the repeat remain.
  b.add(0, b.kernel({s}, d));
  b.add(0, phase);
  b.add(0, b.copy(s, d, 8));
  b.add(0, repeat);
  low::LowProgram const program = b.build();
  EXPECT_THAT(inactive_profile_work(program), ElementsAre(phase, repeat));

  std::vector<TileStep> steps = {exchange(false), RepeatStep{}};
  // Logical tile 7 lies outside the two-tile graph; an empty phase span passes here.
  auto const plan = instrument_profile(program, {}, 7, 7, steps, base);
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->steps.size(), 2u);
  EXPECT_EQ(plan->steps[0].kind, ProfileStepKind::Idle);
  EXPECT_EQ(plan->steps[0].kind_name, "idle");
  EXPECT_EQ(plan->steps[0].region, 0x80000000u);
  EXPECT_EQ(plan->steps[1].kind, ProfileStepKind::Idle);
  // The repeat's region is 1, its index in the inactive list, not its index 3 in tile 0's list.
  EXPECT_EQ(plan->steps[1].region, 1u);
  EXPECT_EQ(plan->steps[1].index, 1u);
  EXPECT_EQ(plan->steps[1].label, "operation.6");
  // An idle repeat step carries only its reason; it has neither "invocations" nor a value.
  EXPECT_THAT(plan->steps[1].metadata, ElementsAre(ProfileMetadata{"reason", "Repeat"}));
  EXPECT_THAT(start_of(steps[1]), Optional(base + 4));
  EXPECT_THAT(end_of(steps[1]), Optional(base + 8));

  std::vector<TileStep> executable = {exchange(false), compute("zelvor_x")};
  // A compute step where the inactive list expects a repeat is refused.
  auto const wrong = instrument_profile(program, {}, 7, 7, executable, base);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "invalid package build: inactive tile contains executable work");
  std::vector<TileStep> short_list = {exchange(false)};
  // One finalized step against two inactive items is a count mismatch, reported apart from the
  // kind error.
  auto const mismatch = instrument_profile(program, {}, 7, 7, short_list, base);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "invalid package build: inactive tile profile does not match finalized steps");
}

TEST(Profile, Failures) {
  FiveItems const f;
  auto const run = [&](std::vector<TileStep> steps, std::span<const ExchangePhaseProfile> phases,
                       std::uint32_t sample_base) {
    auto const plan = instrument_profile(f.program, phases, 0, 0, steps, sample_base);
    return plan ? std::string("ok") : plan.error().message();
  };
  auto const good = [] {
    return std::vector<TileStep>{compute("a"), compute("a"), exchange(true), compute("c"), compute("b")};
  };
  // Four steps need slots up to base + 16; 0xFFFFFFF0 + 16 = 2^32 does not fit in 32 bits, while
  // 0xFFFFFFE0 + 16 = 0xFFFFFFF0 does.
  EXPECT_EQ(run(good(), f.phases, 0xFFFFFFF0), "invalid package build: profile address overflow");
  EXPECT_EQ(run(good(), f.phases, 0xFFFFFFE0), "ok");
  // One finalized step cannot cover tile 0's five items.
  EXPECT_EQ(run({compute("a")}, f.phases, base),
            "invalid package build: tile profile work does not match finalized steps");
  auto swapped = good();
  // A repeat step stands where the copy item is, so the count matches but the kinds do not.
  swapped[3] = RepeatStep{};
  EXPECT_EQ(run(swapped, f.phases, base),
            "invalid package build: tile profile work kind does not match finalized step");
  // With only three profiles, phase id 3 has no entry.
  std::vector<ExchangePhaseProfile> const three(3);
  EXPECT_EQ(run(good(), three, base), "invalid package build: profile exchange phase is missing");
  // Phase 3 exists but has no activity list for logical tile 0.
  std::vector<ExchangePhaseProfile> no_tiles(4);
  EXPECT_EQ(run(good(), no_tiles, base), "invalid package build: profile exchange tile is missing");

  // The index 2^32 does not fit the description's 32-bit index.
  auto const description = profile_description(std::uint64_t{1} << 32, 0, nullptr, ProfileStepKind::Work, "x");
  ASSERT_FALSE(description);
  EXPECT_TRUE(std::holds_alternative<IntegerConversionError>(description.error().variant));
}

TEST(Profile, CycleBindingReadsOneWordPerLogicalTile) {
  std::vector<std::uint16_t> const physical = {0, 2, 64, 66};
  // With a tile count of 3, only the first three physical tiles are read; tile 66 is left out.
  auto const binding = cycle_binding("profile.start-cycle", 0x58004, 3, physical);
  EXPECT_EQ(binding.name, "profile.start-cycle");
  EXPECT_EQ(binding.element_type, "u32");
  EXPECT_THAT(binding.shape, ElementsAre(3u));
  // Each logical tile takes 4 bytes, placed one after another at output offsets 0, 4 and 8, all
  // read at the same address.
  EXPECT_THAT(binding.slices,
              ElementsAre(txu_package::RegionSlice{0, 0x58004, 0, 4}, txu_package::RegionSlice{2, 0x58004, 4, 4},
                          txu_package::RegionSlice{64, 0x58004, 8, 4}));
}

}  // namespace
}  // namespace txu_codegen::package
