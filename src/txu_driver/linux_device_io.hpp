// The device I/O of a real TXU21 character device: system calls on the node and volatile 32-bit
// accesses in the mapped register window.
#pragma once

#include <memory>

#include "txu_driver/device_io.hpp"

namespace txu_driver {

std::unique_ptr<DeviceIo> make_linux_device_io();

}  // namespace txu_driver
