// Message and cause of the runtime facade's error.
#include "txu_runtime/runtime_error.hpp"

#include <utility>

#include <fmt/core.h>

namespace txu_runtime {

RuntimeError RuntimeError::from_driver(txu_driver::DriverError error) {
  return RuntimeError{.kind = Kind::Driver, .driver = std::move(error)};
}

std::string RuntimeError::message() const { return fmt::format("driver error: {}", driver.message()); }

std::optional<zelvor::Error> RuntimeError::source() const { return zelvor::Error::from(driver); }

}  // namespace txu_runtime
