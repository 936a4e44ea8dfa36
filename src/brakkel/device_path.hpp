// What a device path names: a path beginning with "sim:" a simulated device, any other a device
// node. The one place where the program picks between them.
#pragma once

#include <memory>
#include <string_view>

#include "txu_driver/device_io.hpp"

namespace brakkel {

// The device I/O that opens `path`: a new simulated device, its access log off, for a path
// beginning with "sim:", the system calls for any other.
std::unique_ptr<txu_driver::DeviceIo> device_io_for(std::string_view path);

}  // namespace brakkel
