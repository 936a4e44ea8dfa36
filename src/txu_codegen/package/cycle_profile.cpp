// Profile steps, sample slots, step descriptions and the profile bindings.
#include "txu_codegen/package/cycle_profile.hpp"

#include <fmt/core.h>

#include <limits>
#include <optional>
#include <utility>

#include "zelvor/debug_format.hpp"
#include "zelvor/integer.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::package {

namespace {

using txu_package::ProfileStepKind;

// A function-local static gives work_list a reference it can return for tiles that have no list.
const low::TileWorkList& empty_list() {
  static const low::TileWorkList list;
  return list;
}

const low::TileWorkList& work_list(const low::LowProgram& program, std::uint16_t tile) {
  // Tiles past the end of program.tiles, such as inactive package tiles, get an empty list, so
  // profile_step_count gives 0 for them.
  return tile < program.tiles.size() ? program.tiles[tile] : empty_list();
}

// Resolves each item once, so refs[w] lines up with work[w] and with the finalized steps[w].
std::vector<low::TileWorkRef> resolved(const low::LowProgram& program, std::span<const low::TileWork> work) {
  std::vector<low::TileWorkRef> refs;
  refs.reserve(work.size());
  for (const auto& item : work) refs.push_back(program.resolve(item));
  return refs;
}

// The address of sample slot `slot`.
std::expected<std::uint32_t, PackageBuildError> sample_address(std::uint32_t base, std::uint64_t slot) {
  // Each slot is a 4-byte counter. A slot above 0x3FFFFFFF would make 4 × slot overflow 32 bits.
  // Example: base 0x1000, slot 3 gives 0x100C.
  if (slot > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(IntegerConversionError{});
  std::uint64_t const address = std::uint64_t{base} + 4 * slot;
  if (slot > 0x3FFFFFFF || address > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(invalid("profile address overflow"));
  }
  return static_cast<std::uint32_t>(address);
}

template <class F>
decltype(auto) with_samples(TileStep& step, F&& f) {
  // Every alternative of step.value has start_sample and end_sample; the visit hands f references
  // to both.
  return std::visit(
      [&](auto& alternative) -> decltype(auto) { return f(alternative.start_sample, alternative.end_sample); },
      step.value);
}

void set_start_sample(TileStep& step, std::uint32_t address) {
  with_samples(step,
               [address](std::optional<std::uint32_t>& start, std::optional<std::uint32_t>&) { start = address; });
}

void set_end_sample(TileStep& step, std::uint32_t address) {
  with_samples(step, [address](std::optional<std::uint32_t>&, std::optional<std::uint32_t>& end) { end = address; });
}

// Replaces the value of the leading ("reason", ...) entry, or puts one in front.
void set_reason(txu_package::ProfileStep& step, std::string reason) {
  // profile_description puts "reason" first when a provenance exists. Replacing that entry, or
  // inserting one at the front, keeps the reason leading either way.
  if (!step.metadata.empty() && step.metadata.front().key == "reason") {
    step.metadata.front().value = std::move(reason);
  } else {
    step.metadata.insert(step.metadata.begin(), {"reason", std::move(reason)});
  }
}

std::uint64_t element_product(std::span<const mid::layout::ShardExtent> extents) {
  std::uint64_t product = 1;
  for (const auto& extent : extents) {
    // An empty or inverted extent counts as length 0. The product saturates instead of wrapping,
    // and an empty span gives 1. Example: extents [0,4) and [2,5) give 4 × 3 = 12.
    std::uint64_t const length = extent.logical_end > extent.start ? extent.logical_end - extent.start : 0;
    product = zelvor::saturating_mul(product, length);
  }
  return product;
}

const low::graph::ExchangePhase* graph_phase(const low::LowProgram& program, std::uint32_t id) {
  const auto& phases = program.graph->exchange_phases;
  // Out-of-range ids give null, which callers turn into a "phase is missing" error.
  return id < phases.size() ? &phases[id] : nullptr;
}

// The provenance of the first kernel run or repeat run after position `w`.
const low::graph::WorkProvenance* following_provenance(std::span<const low::TileWorkRef> refs, std::size_t w) {
  // Used for local copies, which take the provenance of the next kernel or repeat run. If none
  // follows, the step gets no reason or value metadata from a provenance.
  for (std::size_t j = w + 1; j < refs.size(); ++j) {
    if (refs[j].kind == low::TileWorkKind::Kernel) return &refs[j].kernel->provenance();
    if (refs[j].kind == low::TileWorkKind::Repeat) return &refs[j].repeat->provenance;
  }
  return nullptr;
}

std::expected<txu_package::ProfileStep, PackageBuildError> mismatched_step() {
  return std::unexpected(invalid("tile profile work kind does not match finalized step"));
}

// The description of the active tile's step opened by item `w`.
std::expected<txu_package::ProfileStep, PackageBuildError> describe_active(
    const low::LowProgram& program, std::span<const ExchangePhaseProfile> phases, std::uint16_t logical_tile,
    std::span<const low::TileWorkRef> refs, std::size_t w, const TileStep& finalized, std::uint64_t index) {
  // Exchange steps use region exchange_profile_region plus the phase id; every other kind uses its
  // work position w as region.
  const low::TileWorkRef& ref = refs[w];
  auto const region = static_cast<std::uint32_t>(w);
  switch (ref.kind) {
    case low::TileWorkKind::Exchange: {
      const auto* exchange = finalized.get_if<ExchangeStep>();
      if (exchange == nullptr) return mismatched_step();
      const auto* phase = graph_phase(program, ref.payload);
      if (phase == nullptr) return std::unexpected(invalid("profile exchange phase is missing"));
      // Offsetting by exchange_profile_region keeps exchange regions, keyed by phase, apart from
      // the position-keyed regions.
      std::uint32_t const phase_region = exchange_profile_region + ref.payload;
      // A tile with no active part in this exchange is described as a Sync step with reason
      // ExchangeBarrier. It carries no scheduled cycles or activities.
      if (!exchange->active) {
        auto step = profile_description(index, phase_region, &phase->provenance, ProfileStepKind::Sync, "sync");
        if (step) set_reason(*step, "ExchangeBarrier");
        return step;
      }
      auto step = profile_description(index, phase_region, &phase->provenance, ProfileStepKind::Exchange, "exchange");
      if (!step) return step;
      // The scheduled profiles are indexed by the same phase id as the graph's exchange phases.
      if (ref.payload >= phases.size()) return std::unexpected(invalid("profile exchange phase is missing"));
      const ExchangePhaseProfile& scheduled = phases[ref.payload];
      if (logical_tile >= scheduled.activities.size()) {
        return std::unexpected(invalid("profile exchange tile is missing"));
      }
      // Active exchange steps carry the phase's scheduled cycle count in aux_b and this logical
      // tile's own activity list.
      step->aux_b = scheduled.scheduled_cycles;
      step->activities = scheduled.activities[logical_tile];
      return step;
    }
    case low::TileWorkKind::LocalCopy: {
      const auto* compute = finalized.get_if<ComputeStep>();
      if (compute == nullptr) return mismatched_step();
      auto step =
          profile_description(index, region, following_provenance(refs, w), ProfileStepKind::Work, compute->symbol);
      if (!step) return step;
      // The reason is forced to LocalCopy even when it was borrowed from the following run. Bytes
      // and pattern are the fields profile_work_can_merge compares, so every copy merged into this
      // step shares them.
      set_reason(*step, "LocalCopy");
      step->metadata.push_back({"bytes", fmt::format("{}", ref.copy->bytes)});
      step->metadata.push_back({"pattern", zelvor::debug_string(ref.copy->pattern)});
      return step;
    }
    case low::TileWorkKind::Kernel: {
      const auto* compute = finalized.get_if<ComputeStep>();
      if (compute == nullptr) return mismatched_step();
      const low::graph::KernelRun& run = *ref.kernel;
      auto step = profile_description(index, region, &run.provenance(), ProfileStepKind::Work, compute->symbol);
      if (!step) return step;
      step->metadata.push_back({"kernelSpec", zelvor::debug_string(run.spec())});
      // outputElements is the product of the output extents. Each inputNElements sums the products
      // over every view of operand N.
      step->metadata.push_back({"outputElements", fmt::format("{}", element_product(run.output.extents))});
      for (std::size_t i = 0; i < run.operands.size(); ++i) {
        std::uint64_t elements = 0;
        for (const auto& view : run.operands[i].views) elements += element_product(view.extents);
        step->metadata.push_back({fmt::format("input{}Elements", i), fmt::format("{}", elements)});
      }
      return step;
    }
    case low::TileWorkKind::Repeat: {
      if (!finalized.is<RepeatStep>()) return mismatched_step();
      return profile_description(index, region, &ref.repeat->provenance, ProfileStepKind::Work, "repeat");
    }
    // A checkpoint item falls through to the mismatch error, just like a kind that disagrees with
    // its finalized step.
    case low::TileWorkKind::Checkpoint:
      break;
  }
  return mismatched_step();
}

std::expected<txu_package::TileProfilePlan, PackageBuildError> instrument_active(
    const low::LowProgram& program, std::span<const ExchangePhaseProfile> phases, std::uint16_t logical_tile,
    std::uint32_t physical_tile, std::vector<TileStep>& steps, std::uint32_t sample_base) {
  const low::TileWorkList& list = work_list(program, logical_tile);
  // There is exactly one finalized step per work item. Several items can still share one profile
  // step when they merge.
  if (list.work.size() != steps.size()) {
    return std::unexpected(invalid("tile profile work does not match finalized steps"));
  }
  std::vector<low::TileWorkRef> const refs = resolved(program, list.work);
  txu_package::TileProfilePlan plan{physical_tile, {}};
  std::size_t w = 0;
  while (w < refs.size()) {
    // Sample slots are numbered by profile step, not by work item, so only the first item of a
    // merged run gets a start sample.
    std::uint64_t const index = plan.steps.size();
    ZELVOR_TRY_ASSIGN(auto const start, sample_address(sample_base, index));
    set_start_sample(steps[w], start);
    ZELVOR_TRY_ASSIGN(auto step, describe_active(program, phases, logical_tile, refs, w, steps[w], index));
    std::size_t next = w + 1;
    while (next < refs.size() && profile_work_can_merge(refs[next - 1], refs[next])) ++next;
    // Example: copy A, copy A, kernel K with equal copies gives step 0 (2 invocations, start at
    // base) and step 1 (1 invocation, base+4). The end sample lands at base+8, so the tile uses
    // steps + 1 slots.
    step.metadata.push_back({"invocations", fmt::format("{}", next - w)});
    plan.steps.push_back(std::move(step));
    w = next;
  }
  // A tile with no work gets neither start nor end samples.
  if (!steps.empty()) {
    ZELVOR_TRY_ASSIGN(auto const end, sample_address(sample_base, plan.steps.size()));
    set_end_sample(steps.back(), end);
  }
  return plan;
}

// Tiles beyond the graph's tile count replay tile 0's non-compute work. Each item is its own Idle
// step with no merging. The slots are numbered by item, with the end sample after the last.
std::expected<txu_package::TileProfilePlan, PackageBuildError> instrument_inactive(const low::LowProgram& program,
                                                                                   std::uint32_t physical_tile,
                                                                                   std::vector<TileStep>& steps,
                                                                                   std::uint32_t sample_base) {
  std::vector<low::TileWork> const work = inactive_profile_work(program);
  if (work.size() != steps.size()) {
    return std::unexpected(invalid("inactive tile profile does not match finalized steps"));
  }
  txu_package::TileProfilePlan plan{physical_tile, {}};
  for (std::size_t w = 0; w < work.size(); ++w) {
    ZELVOR_TRY_ASSIGN(auto const start, sample_address(sample_base, w));
    set_start_sample(steps[w], start);
    low::TileWorkRef const ref = program.resolve(work[w]);
    std::uint32_t region = 0;
    const low::graph::WorkProvenance* provenance = nullptr;
    // Exchange items keep the phase-keyed region; repeat items use their position within the
    // filtered list.
    if (ref.kind == low::TileWorkKind::Exchange && steps[w].is<ExchangeStep>()) {
      const auto* phase = graph_phase(program, ref.payload);
      if (phase == nullptr) return std::unexpected(invalid("profile exchange phase is missing"));
      region = exchange_profile_region + ref.payload;
      provenance = &phase->provenance;
    } else if (ref.kind == low::TileWorkKind::Repeat && steps[w].is<RepeatStep>()) {
      region = static_cast<std::uint32_t>(w);
      provenance = &ref.repeat->provenance;
    } else {
      return std::unexpected(invalid("inactive tile contains executable work"));
    }
    ZELVOR_TRY_ASSIGN(auto step, profile_description(w, region, provenance, ProfileStepKind::Idle, "idle"));
    plan.steps.push_back(std::move(step));
  }
  if (!steps.empty()) {
    ZELVOR_TRY_ASSIGN(auto const end, sample_address(sample_base, work.size()));
    set_end_sample(steps.back(), end);
  }
  return plan;
}

txu_package::ProfileActivityKind profile_kind(exchange::ExchangeActivityKind kind) {
  switch (kind) {
    case exchange::ExchangeActivityKind::Send:
      return txu_package::ProfileActivityKind::Send;
    case exchange::ExchangeActivityKind::Receive:
      return txu_package::ProfileActivityKind::Receive;
    case exchange::ExchangeActivityKind::PartnerBusy:
      return txu_package::ProfileActivityKind::PartnerBusy;
  }
  // Reached only for a value outside the three enumerators.
  return txu_package::ProfileActivityKind::Send;
}

}  // namespace

bool profile_work_can_merge(const low::TileWorkRef& earlier, const low::TileWorkRef& later) {
  // Only two copies, or two kernels, can merge, and only when their bytes and pattern, or spec and
  // provenance, are equal. Exchanges, repeats and checkpoints always open a step of their own.
  if (earlier.kind == low::TileWorkKind::LocalCopy && later.kind == low::TileWorkKind::LocalCopy) {
    return earlier.copy->bytes == later.copy->bytes && earlier.copy->pattern == later.copy->pattern;
  }
  if (earlier.kind == low::TileWorkKind::Kernel && later.kind == low::TileWorkKind::Kernel) {
    return earlier.kernel->spec() == later.kernel->spec() && earlier.kernel->provenance() == later.kernel->provenance();
  }
  return false;
}

std::uint64_t profile_step_count(const low::LowProgram& program, const low::TileWorkList& list) {
  std::uint64_t steps = 0;
  std::optional<low::TileWorkRef> previous;
  for (const low::TileWorkRef& ref : program.work(list)) {
    // Counts runs with the same rule instrument_active uses, so the counts agree. Example: kernels
    // K, K, then exchange X, then K gives 3.
    if (!previous || !profile_work_can_merge(*previous, ref)) ++steps;
    previous = ref;
  }
  return steps;
}

std::vector<low::TileWork> inactive_profile_work(const low::LowProgram& program) {
  std::vector<low::TileWork> work;
  // A program without tiles has no work to replay, so it yields an empty list.
  if (program.tiles.empty()) return work;
  for (const low::TileWork& item : program.tiles.front().work) {
    if (item.kind != low::TileWorkKind::LocalCopy && item.kind != low::TileWorkKind::Kernel) work.push_back(item);
  }
  return work;
}

std::expected<txu_package::ProfileStep, PackageBuildError> profile_description(
    std::uint64_t index, std::uint32_t region, const low::graph::WorkProvenance* provenance,
    txu_package::ProfileStepKind kind, std::string kind_name) {
  // The step index must fit in 32 bits. Otherwise this fails with an IntegerConversionError.
  auto const step_index = zelvor::checked_u32(index);
  if (!step_index) return std::unexpected(IntegerConversionError{});
  txu_package::ProfileStep step;
  step.index = *step_index;
  step.region = region;
  step.kind = kind;
  step.kind_name = std::move(kind_name);
  // The reason always comes first. A value adds its index, and an operation becomes the label
  // "operation.N".
  if (provenance != nullptr) {
    step.metadata.push_back({"reason", zelvor::debug_string(provenance->reason)});
    if (provenance->value) step.metadata.push_back({"value", fmt::format("{}", provenance->value->index)});
    if (provenance->operation) step.label = fmt::format("operation.{}", provenance->operation->index);
  }
  return step;
}

std::expected<txu_package::TileProfilePlan, PackageBuildError> instrument_profile(
    const low::LowProgram& program, std::span<const ExchangePhaseProfile> phases, std::uint16_t logical_tile,
    std::uint32_t physical_tile, std::vector<TileStep>& steps, std::uint32_t sample_base) {
  // Logical tiles below the graph's tile count run real work; the rest are inactive.
  if (logical_tile < program.graph->tile_count) {
    return instrument_active(program, phases, logical_tile, physical_tile, steps, sample_base);
  }
  return instrument_inactive(program, physical_tile, steps, sample_base);
}

txu_package::Binding cycle_binding(std::string name, std::uint32_t address, std::uint16_t tile_count,
                                   std::span<const std::uint16_t> physical_tiles) {
  // One u32 per tile, shaped {tile_count}. Slice i reads 4 bytes at `address` on physical_tiles[i]
  // and lands at offset 4 × i, for example offset 8 for i = 2. physical_tiles must hold at least
  // tile_count entries.
  txu_package::Binding binding{std::move(name), "u32", {tile_count}, {}};
  binding.slices.reserve(tile_count);
  for (std::uint16_t i = 0; i < tile_count; ++i) {
    binding.slices.push_back({physical_tiles[i], address, 4 * std::uint64_t{i}, 4});
  }
  return binding;
}

std::expected<txu_package::Binding, PackageBuildError> profile_binding(const low::LowProgram& program,
                                                                       std::span<const std::uint16_t> logical_tiles,
                                                                       std::uint32_t sample_base) {
  std::uint64_t const inactive_steps = inactive_profile_work(program).size();
  txu_package::Binding binding{"profile.cycles", "u32", {}, {}};
  std::uint64_t offset = 0;
  std::uint32_t counters = 0;
  // p is the physical tile and l its logical tile. Each tile with steps contributes steps + 1
  // counters from sample_base, placed one after another in the binding.
  for (std::size_t p = 0; p < logical_tiles.size(); ++p) {
    std::uint16_t const l = logical_tiles[p];
    std::uint64_t const steps =
        l < program.graph->tile_count ? profile_step_count(program, work_list(program, l)) : inactive_steps;
    // Tiles with no steps are skipped, and have no slice. Example: steps 3, 0 and 2 give slices of
    // 16 bytes at offset 0 and 12 bytes at offset 16, with shape {7}.
    if (steps == 0) continue;
    auto const slots = zelvor::checked_u32(steps + 1);
    auto const tile = zelvor::checked_u32(p);
    if (!slots || !tile) return std::unexpected(IntegerConversionError{});
    std::uint64_t const size = 4 * std::uint64_t{*slots};
    binding.slices.push_back({*tile, sample_base, offset, size});
    auto const next_offset = zelvor::checked_add(offset, size);
    if (!next_offset) return std::unexpected(invalid("profile binding offset overflow"));
    offset = *next_offset;
    auto const next_counters = zelvor::checked_add(counters, *slots);
    if (!next_counters) return std::unexpected(invalid("profile binding sample count overflow"));
    counters = *next_counters;
  }
  binding.shape = {counters};
  return binding;
}

// Converts each physical exchange phase: the horizon becomes scheduled_cycles. Each tile's
// activities keep their order, start, end and destinations, with their kind mapped and the last
// field set to false.
std::vector<ExchangePhaseProfile> exchange_phase_profiles(std::span<const exchange::PhysicalExchangePhase> phases) {
  std::vector<ExchangePhaseProfile> profiles;
  profiles.reserve(phases.size());
  for (const exchange::PhysicalExchangePhase& phase : phases) {
    ExchangePhaseProfile profile;
    profile.scheduled_cycles = phase.horizon;
    profile.activities.reserve(phase.activities.size());
    for (const auto& tile_activities : phase.activities) {
      auto& converted = profile.activities.emplace_back();
      converted.reserve(tile_activities.size());
      for (const exchange::ExchangeActivity& activity : tile_activities) {
        converted.push_back({profile_kind(activity.kind), activity.start, activity.end, activity.destinations, false});
      }
    }
    profiles.push_back(std::move(profile));
  }
  return profiles;
}

}  // namespace txu_codegen::package
