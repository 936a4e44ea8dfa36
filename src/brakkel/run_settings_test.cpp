/*
 * Tests derive_run_settings and kernel_source_directory on command lines built by
 * parse_command_line. The parsed helper puts the program name, a configuration, an SDK at /opt/sdk
 * and a workload in front of each case's words, so only the words under test vary. A case table
 * covers the hidden-dimension rules: the default and the canonical dimension give 4304, and other
 * dimensions are multiplied by four up to the u32 overflow edge. Path cases check the defaults,
 * explicit overrides, the u16 tile limit and the parent-directory rule.
 */
#include "brakkel/run_settings.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brakkel/command_line.hpp"

namespace brakkel {
namespace {

Arguments parsed(std::vector<std::string> words) {
  std::vector<std::string> arguments{"brakkel",    "--configuration",     "c", "--sdk", "/opt/sdk",
                                     "--workload", "siglip-mlp-benchmark"};
  arguments.insert(arguments.end(), words.begin(), words.end());
  auto result = parse_command_line(arguments);
  EXPECT_TRUE(result) << (result ? "" : result.error().text);
  // EXPECT_TRUE has already recorded a failed parse; returning default Arguments lets the
  // remaining cases still run.
  return result ? *result : Arguments{};
}

TEST(RunSettings, MlpHiddenDimension) {
  struct Case {
    std::vector<std::string> words;
    std::uint32_t hidden;  // 0: "MLP dimension overflow"
  };
  // 1073741823 * 4 = 4294967292 is the largest such product that fits in u32; 1073741824 is one
  // more and overflows.
  std::vector<Case> const cases = {
      {{}, 4304},
      {{"--mlp-dim", "1152"}, 4304},
      {{"--mlp-dim", "1024"}, 4096},
      {{"--mlp-dim", "1073741823"}, 4294967292u},
      {{"--mlp-dim", "1073741824"}, 0},
      // An explicit hidden dimension wins, also over the canonical one and over an overflow.
      {{"--mlp-hidden-dim", "4096"}, 4096},
      {{"--mlp-dim", "1073741824", "--mlp-hidden-dim", "7"}, 7},
  };
  for (const Case& c : cases) {
    auto const settings = derive_run_settings(parsed(c.words));
    if (c.hidden == 0) {
      ASSERT_FALSE(settings);
      EXPECT_EQ(settings.error().message(), "MLP dimension overflow");
    } else {
      ASSERT_TRUE(settings) << settings.error().message();
      EXPECT_EQ(settings->mlp_hidden_dimension, c.hidden);
    }
  }
}

TEST(RunSettings, PathsAndTileCount) {
  auto const defaults = derive_run_settings(parsed({"--tiles", "65535"})).value();
  EXPECT_EQ(defaults.tile_count, 65535);
  EXPECT_EQ(defaults.bootloader, std::filesystem::path("/opt/sdk/bin/txu/tile_bootloader_cc_txu21.elf"));
  EXPECT_EQ(defaults.runtime_source, default_runtime_source());
  EXPECT_TRUE(defaults.runtime_source.string().ends_with("/../../device/static_runtime.S"));
  // This check reads the disk, so it passes only where the path fixed at build time exists on the
  // machine running the test.
  EXPECT_TRUE(std::filesystem::is_regular_file(defaults.runtime_source));

  auto const explicit_paths =
      derive_run_settings(parsed({"--runtime-source", "rt/runtime.S", "--bootloader", "boot.elf"})).value();
  EXPECT_EQ(explicit_paths.runtime_source, std::filesystem::path("rt/runtime.S"));
  EXPECT_EQ(explicit_paths.bootloader, std::filesystem::path("boot.elf"));

  auto const too_many = derive_run_settings(parsed({"--tiles", "65536"}));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "tile count exceeds u16");
}

TEST(RunSettings, KernelSourceDirectory) {
  EXPECT_EQ(kernel_source_directory("/work/device/static_runtime.S").value(), std::filesystem::path("/work/device"));
  // A bare file name has an empty parent, which counts as success, unlike the root and the empty
  // path below.
  EXPECT_EQ(kernel_source_directory("static_runtime.S").value(), std::filesystem::path(""));
  for (const char* path : {"/", ""}) {
    auto const none = kernel_source_directory(path);
    ASSERT_FALSE(none) << path;
    EXPECT_EQ(none.error().message(), "runtime source has no parent directory");
  }
}

}  // namespace
}  // namespace brakkel
