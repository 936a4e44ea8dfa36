// Compiled-package assembly as the assembly phases of a package build.
#include "txu_codegen/package/package_assembly.hpp"

#include <utility>

#include "txu_codegen/package/package_build.hpp"
#include "txu_codegen/package/package_phases.hpp"
#include "zelvor/try.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::package {

namespace {

// Maps the exchange activity kinds one to one onto the package's profile kinds.
txu_package::ProfileActivityKind profile_kind(exchange::ExchangeActivityKind kind) {
  switch (kind) {
    case exchange::ExchangeActivityKind::Send:
      return txu_package::ProfileActivityKind::Send;
    case exchange::ExchangeActivityKind::Receive:
      return txu_package::ProfileActivityKind::Receive;
    case exchange::ExchangeActivityKind::PartnerBusy:
      return txu_package::ProfileActivityKind::PartnerBusy;
  }
  // Reached only for a value that none of the cases names.
  return txu_package::ProfileActivityKind::Send;
}

}  // namespace

// Builds one profile per phase, in phase order, with the phase horizon as its scheduled cycles and
// one activity list per tile, keeping each activity's start, end and destinations.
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

// Runs only the assembly phases, from "link_runtime" to "assemble_application", over objects and a
// kernel plan that were made earlier.
std::expected<BuiltApplication, PackageBuildError> build_package_from_objects(
    const low::LowProgram& program, const PackageConfig& config, std::span<const std::vector<std::uint8_t>> objects,
    const kernel::build::KernelBuildPlan& kernels, exchange::reuse::ExchangeScheduleCache& cache) {
  ZELVOR_TRY_ASSIGN(PackageBuild build,
                    PackageBuild::of_program(program, config, zelvor::WorkerPool::shared_default()));
  build.objects.assign(objects.begin(), objects.end());
  build.kernels = kernels;
  // The cache is moved into the build for the lowerings and moved back before the result is
  // checked, so the caller keeps the schedules even when assembly fails.
  build.cache = std::move(cache);
  auto const assembled = run_package_phases(build, "link_runtime", "assemble_application");
  cache = std::move(build.cache);
  ZELVOR_TRY(assembled);
  return built_application(build);
}

// Moves the application, placement, exchange phases and snapshot out, leaving those build members
// moved-from; `build` should not be read for them afterwards.
BuiltApplication built_application(PackageBuild& build) {
  return BuiltApplication{std::move(build.application), std::move(build.placement), std::move(build.exchanges.phases),
                          std::move(build.exchanges.snapshot), build.layout.row_table_base};
}

}  // namespace txu_codegen::package
