// The choice of the package build's program among the planner's finalists: each finalist projected
// per tile, the lone one taken analytically, several scheduled and the fewest refined cycles taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "txu_codegen/exchange/reuse/exchange_schedule_cache.hpp"
#include "txu_codegen/low/low_program.hpp"
#include "txu_codegen/mid/program.hpp"
#include "txu_codegen/package/package_build_error.hpp"
#include "txu_exchange/topology.hpp"

namespace zelvor {
class WorkerPool;
}

namespace txu_codegen::package {

// A finalist expanded into its tile graph and projected per tile (checkpoints for a diagnostic
// package), with the padding clears that are not needed removed.
std::expected<low::LowProgram, PackageBuildError> project_finalist(const mid::MidProgram& finalist, bool diagnostic);

// The lone finalist, chosen without scheduling: INFO "selected analytical operator plan".
std::expected<low::LowProgram, PackageBuildError> select_analytical_finalist(const mid::MidProgram& finalist,
                                                                             bool diagnostic);

// The cycles of every exchange phase of a tile graph with `phase_count` phases for the refined
// estimate: 0 for a phase without a scheduled phase, else its scheduled cycles plus 600.
// `scheduled` holds (phase id, scheduled cycles) pairs.
std::vector<std::uint64_t> refined_phase_cycles(std::size_t phase_count,
                                                std::span<const std::pair<std::uint32_t, std::uint32_t>> scheduled);

// One evaluated finalist of the physically scheduled selection.
struct ScheduledFinalist {
  std::uint64_t refined_cycles = 0;
  std::size_t index = 0;  // position in the planner's finalist list
  low::LowProgram program;
  exchange::reuse::ExchangeScheduleCache cache;
};

// The finalist with the fewest refined cycles, the lower index on a tie: INFO "selected
// physically scheduled operator-plan finalist". `finalists` is not empty.
ScheduledFinalist choose_scheduled_finalist(std::vector<ScheduledFinalist> finalists);

// The selected finalist's program and the schedule cache filled while scheduling it (empty when
// it was selected analytically).
struct SelectedFinalist {
  low::LowProgram program;
  exchange::reuse::ExchangeScheduleCache cache;
};

// One finalist analytically; of several, the one with the fewest refined cycles once each is
// placed and its exchanges scheduled on `topology`, on `pool`. An empty list is Invalid.
std::expected<SelectedFinalist, PackageBuildError> select_scheduled_finalist(std::span<const mid::MidProgram> finalists,
                                                                             const txu_exchange::Topology& topology,
                                                                             bool diagnostic, zelvor::WorkerPool& pool);

// INFO "lowered graph for package construction" for the selected program.
void report_lowered_graph(const low::LowProgram& program);

}  // namespace txu_codegen::package
