// The package build as one ordered list of named phases, each a function over the build's state,
// and the runner that times every phase of the list in turn.
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "txu_codegen/package/package_build.hpp"
#include "txu_codegen/package/package_build_error.hpp"

namespace txu_codegen::package {

struct PackagePhase {
  std::string_view name;
  std::expected<void, PackageBuildError> (*run)(PackageBuild& build);
  // Reports on the phase's result after it succeeded, outside the phase's span; may be null.
  void (*report)(const PackageBuild& build) = nullptr;
};

// Every phase of a package build, in order, from "lower_mid" to "assemble_application".
std::span<const PackagePhase> package_phases();

// Runs the phases of the list from `first` through `last` over `build`, each inside the timed phase
// runner; the first error ends the run and is returned.
std::expected<void, PackageBuildError> run_package_phases(PackageBuild& build, std::string_view first,
                                                          std::string_view last);

}  // namespace txu_codegen::package
