// The runtime facade's error: a driver error, kept whole as its cause.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "txu_driver/error.hpp"
#include "zelvor/error.hpp"

namespace txu_runtime {

struct RuntimeError {
  // "driver error: {}"
  struct Driver {
    txu_driver::DriverError error;
  };

  using Variant = std::variant<Driver>;

  template <zelvor::CaseOf<Variant> Case>
  RuntimeError(Case error) : variant(std::move(error)) {}

  std::string message() const;
  std::optional<zelvor::Error> source() const;

  Variant variant;
};

template <class T = void>
using RuntimeResult = std::expected<T, RuntimeError>;

}  // namespace txu_runtime
