// The compiled objects of a package: the device runtime's, then the kernels' of the build plan.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "txu_codegen/kernel/build/kernel_build_plan.hpp"
#include "txu_codegen/package/package_build_error.hpp"
#include "txu_codegen/package/package_config.hpp"
#include "txu_elf/toolchain.hpp"

namespace txu_codegen::package {

// The compiled objects of a package: the object of the compiled `runtime` first, then one per
// compilation of `plan`, compiled in plan order on the calling thread.
std::expected<std::vector<std::vector<std::uint8_t>>, PackageBuildError> compile_kernel_objects(
    const PackageConfig& config, const txu_elf::KernelArtifact& runtime, const kernel::build::KernelBuildPlan& plan);

}  // namespace txu_codegen::package
