// The vendor SDK's tile compiler and object tool, and compilation of device sources through the
// content-addressed kernel cache.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "txu_elf/elf_error.hpp"
#include "txu_elf/object_summary.hpp"

namespace txu_elf {

// The files of one cache entry.
struct KernelArtifact {
  std::filesystem::path program_path;   // "kernel.gp": the tile compiler's output
  std::filesystem::path object_path;    // "kernel.o": the ELF32 object extracted from it
  std::filesystem::path metadata_path;  // "kernel.json": the object tool's metadata

  // Reads the object file and inspects it.
  std::expected<ObjectSummary, ElfError> inspect() const;
};

struct Toolchain {
  std::filesystem::path compiler_path;
  std::filesystem::path object_tool_path;
  std::string target;

  // "bin/quarnc" and "bin/quarn-objdump" under the SDK root, target "txu21"; looks at nothing.
  static Toolchain from_sdk(const std::filesystem::path& sdk_root);

  // Compiles a device source with the extra tile-compiler arguments, or takes the cached entry of
  // an identical earlier compilation. Concurrent compilations of one key, in this or another
  // process, wait for each other so that it is compiled once. `name` only labels log events.
  std::expected<KernelArtifact, ElfError> compile(const std::filesystem::path& source, std::string_view name,
                                                  std::span<const std::string> extra_arguments) const;

  // The cache entry's paths for a compilation; creates nothing.
  std::expected<KernelArtifact, ElfError> cached_artifact(const std::filesystem::path& source,
                                                          std::span<const std::string> extra_arguments) const;
};

}  // namespace txu_elf
