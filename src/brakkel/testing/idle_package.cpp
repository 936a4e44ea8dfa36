// Idle package fixture.
#include "brakkel/testing/idle_package.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "txu_codegen/package/tile_program_package.hpp"
#include "txu_codegen/tile_program.hpp"
#include "txu_elf/toolchain.hpp"

namespace brakkel::testing {
namespace {

// Unlike the capped_write helper of the same name, a missing file throws, so a fixture without its
// file fails instead of yielding empty bytes.
std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing test file " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

const txu_package::Application& idle_application() {
  // A function-local static: the package is built on the first call, and later calls return the
  // same object; if the build throws, the static stays unbuilt and the next call tries again.
  static txu_package::Application const application = [] {
    // One default program per tile, numbered 0 through 1471 by the loop below.
    std::vector<txu_codegen::TileProgram> programs(1472);
    for (std::size_t i = 0; i < programs.size(); ++i) programs[i].tile = static_cast<std::uint16_t>(i);
    auto built = txu_codegen::package::build_tile_program_package(
        programs, {}, {}, txu_elf::Toolchain::from_sdk(BRAKKEL_SDK_ROOT),
        std::filesystem::path(BRAKKEL_DEVICE_DIR) / "static_runtime.S");
    if (!built) throw std::runtime_error(built.error().message());
    return std::move(*built);
  }();
  return application;
}

std::vector<std::uint8_t> sim_configuration() {
  return file_bytes(std::filesystem::path(BRAKKEL_DEVICE_DIR) / "sim.txucfg");
}

std::vector<std::uint8_t> sdk_bootloader() {
  return file_bytes(std::filesystem::path(BRAKKEL_SDK_ROOT) / "bin/txu/tile_bootloader_cc_txu21.elf");
}

}  // namespace brakkel::testing
