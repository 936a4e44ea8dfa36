// The project's device sources compiled with the stand-in SDK through the kernel cache, and the
// runtime linked with them as the package build links every tile image.
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_io.hpp"
#include "test_support.hpp"
#include "txu_elf/linker.hpp"
#include "txu_elf/toolchain.hpp"

namespace quarn_sdk {
namespace {

using ::testing::ElementsAreArray;

// The routines and data of the runtime, ascending.
std::vector<std::string> const runtime_symbols = {
    "zelvor_copy_strided_u64",         "zelvor_copy_u64",
    "zelvor_fill_zero_u64",            "zelvor_static_assert_equal_u32",
    "zelvor_static_complete",          "zelvor_static_completed",
    "zelvor_static_copy_u16",          "zelvor_static_copy_u32",
    "zelvor_static_host_run",          "zelvor_static_patch_row",
    "zelvor_static_patch_word",        "zelvor_static_repeat_call",
    "zelvor_static_sample_cycle",      "zelvor_static_start",
    "zelvor_static_worker_barrier",    "zelvor_static_worker_delay",
};

// The six per-tile values the package build fixes, ascending.
std::vector<std::string> const fixed_symbol_names = {
    "zelvor_static_completion",  "zelvor_static_host_staging",        "zelvor_static_prng_seed",
    "zelvor_static_program",     "zelvor_static_worker_stack_base",   "zelvor_static_worker_sync_context",
};

std::map<std::string, std::uint32_t> fixed_symbols(std::uint32_t tile) {
  return {{"zelvor_static_worker_sync_context", tile * 8}, {"zelvor_static_worker_stack_base", 0x580E0},
          {"zelvor_static_prng_seed", tile * 8 + 8},       {"zelvor_static_program", 0x60000},
          {"zelvor_static_completion", 0x58000},           {"zelvor_static_host_staging", 0x50180}};
}

class DeviceSources : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* previous = std::getenv("TXU_KERNEL_CACHE");
    if (previous != nullptr) saved_cache_ = previous;
    ::setenv("TXU_KERNEL_CACHE", (scratch_.path() / "cache").c_str(), 1);
  }
  void TearDown() override {
    if (saved_cache_) {
      ::setenv("TXU_KERNEL_CACHE", saved_cache_->c_str(), 1);
    } else {
      ::unsetenv("TXU_KERNEL_CACHE");
    }
  }

  txu_elf::Toolchain toolchain_ = txu_elf::Toolchain::from_sdk(testing::sdk_root());
  testing::ScratchDirectory scratch_;
  std::optional<std::string> saved_cache_;
};

TEST_F(DeviceSources, RuntimeDefinesEveryRoutineAndLinksPerTile) {
  auto const artifact = toolchain_.compile(testing::device_directory() / "static_runtime.S", "static_runtime", {});
  ASSERT_TRUE(artifact) << artifact.error().message();
  auto const summary = artifact->inspect().value();
  EXPECT_THAT(summary.defined_symbols, ElementsAreArray(runtime_symbols));
  EXPECT_THAT(summary.undefined_symbols, ElementsAreArray(fixed_symbol_names));
  auto const object = read_file(artifact->object_path).value();

  std::vector<txu_elf::LinkedImage> images;
  for (std::uint32_t tile : {0u, 1471u}) {
    txu_elf::LinkOptions options{.executable_regions = {{0x4C018, 0x50000}, {0x5C000, 0x80000}},
                                 .entry_symbol = "zelvor_static_start",
                                 .root_symbols = runtime_symbols,
                                 .fixed_symbols = fixed_symbols(tile),
                                 .relocation_base = 0x4C000};
    std::vector<std::vector<std::uint8_t>> const objects{object};
    auto image = txu_elf::link(objects, options);
    ASSERT_TRUE(image) << image.error().message();
    images.push_back(std::move(*image));
  }
  EXPECT_EQ(images[0].segments, images[1].segments);
  for (const std::string& name : runtime_symbols) {
    EXPECT_TRUE(images[1].symbols.contains(name)) << name;
    EXPECT_EQ(images[0].symbols.at(name), images[1].symbols.at(name)) << name;
  }
  EXPECT_EQ(images[0].entry, images[0].symbols.at("zelvor_static_start"));
}

}  // namespace
}  // namespace quarn_sdk
