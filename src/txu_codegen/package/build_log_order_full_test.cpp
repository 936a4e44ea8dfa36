// The log of a package build at the device's full size (1472 tiles), where the exchange phases are
// large, is the same from build to build although its placement search and exchange lowering work
// side by side.
#include <gtest/gtest.h>

#include "txu_codegen/package/testing/build_log.hpp"
#include "txu_codegen/package/testing/sdk.hpp"
#include "txu_codegen/package/testing/workloads.hpp"

namespace txu_codegen::package {
namespace {

TEST(BuildLogOrder, MlpSmokeAt1472TilesLogsTheSameEventsInWorkOrder) {
  if (!testing::sdk_available()) GTEST_SKIP() << "the stand-in SDK has not been built";
  testing::TemporaryKernelCache::use();
  testing::expect_build_log_in_order(testing::mlp_smoke(1472));
}

}  // namespace
}  // namespace txu_codegen::package
