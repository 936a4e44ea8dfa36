// Register offset checks.
#include "txu_driver/validation.hpp"

#include <fmt/core.h>

#include "txu_driver/registers.hpp"

namespace txu_driver {

DriverResult<> check_register_offset(std::uint32_t offset) {
  // Fails on either condition: 0x7FFFE is below the limit but is not aligned, so it is rejected.
  if (offset % 4 != 0 || offset > registers::last) {
    return std::unexpected(DriverError::Invalid{fmt::format("configuration offset 0x{:x}", offset)});
  }
  return {};
}

}  // namespace txu_driver
