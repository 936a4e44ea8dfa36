// The start of a package build: the tile-count check and the package's copy of the pipeline.
#include "txu_codegen/package/build_state.hpp"

#include <gtest/gtest.h>

namespace txu_codegen::package {
namespace {

// 0, 63, 65 and 1536 are each rejected with the same message; 64 and 1472 are the bounds that
// pass.
TEST(BuildPackage, TileCountMustBeANonzeroMultipleOf64UpTo1472) {
  for (std::uint16_t const count : {0, 63, 65, 1536}) {
    auto const checked = check_package_tile_count(count);
    ASSERT_FALSE(checked) << count;
    EXPECT_EQ(checked.error().message(),
              "invalid package build: tile count must be a nonzero multiple of 64 and at most 1472");
  }
  for (std::uint16_t const count : {64, 1472}) EXPECT_TRUE(check_package_tile_count(count)) << count;
}

// Requested profiling survives only in a plain package; a diagnostic one swaps it for checkpoints.
TEST(BuildPackage, DiagnosticPackagesHaveCheckpointsAndNoProfile) {
  mid::PipelineConfig config(64);
  config.profiling = true;
  auto const plain = package_pipeline(config, false);
  EXPECT_TRUE(plain.profiling);
  EXPECT_FALSE(plain.diagnostic_checkpoints);
  auto const diagnostic = package_pipeline(config, true);
  EXPECT_FALSE(diagnostic.profiling);
  EXPECT_TRUE(diagnostic.diagnostic_checkpoints);
}

}  // namespace
}  // namespace txu_codegen::package
