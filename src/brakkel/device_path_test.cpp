// Tests of the device I/O chosen for a device path.
#include "brakkel/device_path.hpp"

#include <gtest/gtest.h>

#include "txu_driver/device.hpp"

namespace brakkel {
namespace {

TEST(DevicePath, PrefixSelectsTheSimulator) {
  auto device = txu_driver::Device::open_with("sim:", device_io_for("sim:"));
  ASSERT_TRUE(device.has_value()) << device.error().message();
  EXPECT_TRUE(device->initialize().has_value());
  auto missing = txu_driver::Device::open_with("sim:t64", device_io_for("sim:t64"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open TXU device: No such file or directory (os error 2)");
  // Any other path is a device node.
  auto node = txu_driver::Device::open_with("/dev/null", device_io_for("/dev/null"));
  ASSERT_FALSE(node.has_value());
  EXPECT_EQ(node.error().message(), "map configuration BAR: No such device (os error 19)");
}

}  // namespace
}  // namespace brakkel
