// The runtime facade's error: a driver error, kept whole as its cause.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "txu_driver/error.hpp"
#include "zelvor/error.hpp"

namespace txu_runtime {

struct RuntimeError {
  enum class Kind : std::uint8_t {
    Driver,  // "driver error: {}"
  };

  Kind kind = Kind::Driver;
  txu_driver::DriverError driver;

  static RuntimeError from_driver(txu_driver::DriverError error);

  std::string message() const;
  std::optional<zelvor::Error> source() const;
};

template <class T = void>
using RuntimeResult = std::expected<T, RuntimeError>;

}  // namespace txu_runtime
