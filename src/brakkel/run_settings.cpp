// Derivation of the run settings.
#include "brakkel/run_settings.hpp"

#include "brakkel/option_defaults.hpp"
#include "zelvor/integer.hpp"

namespace brakkel {
std::filesystem::path default_runtime_source() {
  return std::filesystem::path(BRAKKEL_SOURCE_DIR) / "../../device/static_runtime.S";
}

// Tile count is checked first, so an over-large --tiles fails before any MLP check; that error
// holds the conversion message as its cause.
zelvor::Result<RunSettings> derive_run_settings(const Arguments& arguments) {
  RunSettings settings;
  auto const tiles = zelvor::checked_u16(arguments.tiles);
  if (!tiles) {
    return std::unexpected(
        zelvor::Error("tile count exceeds u16", zelvor::Error("out of range integral type conversion attempted")));
  }
  settings.tile_count = *tiles;
  // An explicit hidden dimension skips derivation, so it wins even where mlp_dim times 4 would
  // overflow.
  if (arguments.mlp_hidden_dim) {
    settings.mlp_hidden_dimension = *arguments.mlp_hidden_dim;
  } else if (arguments.mlp_dim == canonical_mlp_dim) {
    settings.mlp_hidden_dimension = canonical_mlp_hidden_dim;
  } else {
    // Otherwise the hidden dimension is four times mlp_dim: 1024 gives 4096, while 1073741824
    // times 4 passes 2^32 - 1 and fails.
    auto const hidden = zelvor::checked_mul(arguments.mlp_dim, std::uint32_t{4});
    if (!hidden) return std::unexpected(zelvor::Error("MLP dimension overflow"));
    settings.mlp_hidden_dimension = *hidden;
  }
  settings.runtime_source = arguments.runtime_source.value_or(default_runtime_source());
  settings.bootloader = arguments.bootloader.value_or(arguments.sdk / "bin/txu/tile_bootloader_cc_txu21.elf");
  return settings;
}

zelvor::Result<std::filesystem::path> kernel_source_directory(const std::filesystem::path& runtime_source) {
  // A bare file name has a relative path and passes with an empty parent; an empty path or the
  // root "/" fails.
  if (runtime_source.empty() || !runtime_source.has_relative_path()) {
    return std::unexpected(zelvor::Error("runtime source has no parent directory"));
  }
  return runtime_source.parent_path();
}

}  // namespace brakkel
