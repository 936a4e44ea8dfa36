// Reading the compiled runtime and compiling the planned kernels into a package's objects.
#include "txu_codegen/package/kernel_objects.hpp"

#include <utility>

#include "txu_codegen/package/internal/file_bytes.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::package {

// The runtime object comes first and kernel objects follow in plan order; the first read or
// compile that fails ends the call with its error.
std::expected<std::vector<std::vector<std::uint8_t>>, PackageBuildError> compile_kernel_objects(
    const PackageConfig& config, const txu_elf::KernelArtifact& runtime, const kernel::build::KernelBuildPlan& plan) {
  std::vector<std::vector<std::uint8_t>> files;
  // One slot for the runtime object plus one per compilation.
  files.reserve(1 + plan.compilations.size());
  ZELVOR_TRY_ASSIGN(std::vector<std::uint8_t> runtime_object, internal::read_file_bytes(runtime.object_path));
  files.push_back(std::move(runtime_object));
  for (const kernel::build::KernelCompilation& compilation : plan.compilations) {
    // Each compilation's source path is resolved under the configured kernel directory, and the
    // object is read back from the artifact's object path.
    ZELVOR_TRY_ASSIGN(txu_elf::KernelArtifact const artifact,
                      config.toolchain.compile(config.kernel_directory / compilation.source, compilation.name,
                                               compilation.arguments));
    ZELVOR_TRY_ASSIGN(std::vector<std::uint8_t> object, internal::read_file_bytes(artifact.object_path));
    files.push_back(std::move(object));
  }
  return files;
}

}  // namespace txu_codegen::package
