/*
 * Checks that an Io error owns its operation name: editing and then reallocating the source string
 * afterwards leaves the error's field and message unchanged.
 */
#include "txu_driver/error.hpp"

#include <string>
#include <variant>

#include <gtest/gtest.h>

namespace txu_driver {
namespace {

TEST(DriverError, IoKeepsItsOwnCopyOfTheOperationName) {
  std::string operation = "map tile 17";
  DriverError const error = DriverError::Io{.operation = operation, .os_error = 2};
  // An in-place edit followed by a longer assignment would show through if the error only referred
  // to the caller's buffer.
  operation[0] = 'X';
  operation = "a much longer text that needs a new buffer of its own";
  EXPECT_EQ(std::get<DriverError::Io>(error.variant).operation, "map tile 17");
  EXPECT_EQ(error.message(), "map tile 17: " + os_error_text(2));
}

}  // namespace
}  // namespace txu_driver
