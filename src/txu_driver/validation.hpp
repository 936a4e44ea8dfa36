// Checks of values the driver passes to the device.
#pragma once

#include <cstdint>

#include "txu_driver/error.hpp"

namespace txu_driver {

// A register offset must be a multiple of 4 and at most 0x7FFFC: `Invalid` "configuration
// offset 0x{:x}" otherwise.
DriverResult<> check_register_offset(std::uint32_t offset);

}  // namespace txu_driver
