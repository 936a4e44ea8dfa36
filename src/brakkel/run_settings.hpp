// The run settings derived once from the checked options: the tile count, the MLP hidden
// dimension, the device runtime source, the bootloader image and the kernel source directory.
#pragma once

#include <cstdint>
#include <filesystem>

#include "brakkel/arguments.hpp"
#include "zelvor/error.hpp"

namespace brakkel {

struct RunSettings {
  std::uint16_t tile_count = 0;
  std::uint32_t mlp_hidden_dimension = 0;
  std::filesystem::path runtime_source;
  std::filesystem::path bootloader;

  bool operator==(const RunSettings&) const = default;
};

// This project's device/static_runtime.S, as a path fixed when the program is built: the test
// driver's source folder joined with "../../device/static_runtime.S", not normalised.
std::filesystem::path default_runtime_source();

// Fails with the messages of the option checks when the tile count or the MLP hidden dimension
// does not fit; explicit options win over derived values.
zelvor::Result<RunSettings> derive_run_settings(const Arguments& arguments);

// The folder holding the kernel sources: the runtime source's parent directory. A path without
// one (the root, or an empty path) fails with "runtime source has no parent directory".
zelvor::Result<std::filesystem::path> kernel_source_directory(const std::filesystem::path& runtime_source);

}  // namespace brakkel
