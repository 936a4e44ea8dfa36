// The log of a package build is the same from build to build although its placement search and
// exchange lowering work side by side; the device's full size is in build_log_order_full_test.cpp.
#include <gtest/gtest.h>

#include "txu_codegen/package/testing/build_log.hpp"
#include "txu_codegen/package/testing/sdk.hpp"
#include "txu_codegen/package/testing/workloads.hpp"

namespace txu_codegen::package {
namespace {

TEST(BuildLogOrder, MlpSmokeAt64TilesLogsTheSameEventsInWorkOrder) {
  if (!testing::sdk_available()) GTEST_SKIP() << "the stand-in SDK has not been built";
  testing::TemporaryKernelCache::use();
  testing::expect_build_log_in_order(testing::mlp_smoke(64));
}

}  // namespace
}  // namespace txu_codegen::package
