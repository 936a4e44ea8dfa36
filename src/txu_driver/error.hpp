// The driver's error: a failed operating-system call with the name of the operation, rejected
// values and unexpected device answers, waits that ran out, and wrapped package and ELF errors.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "txu_package/error.hpp"
#include "zelvor/error.hpp"

namespace txu_driver {

struct DriverError {
  // "{operation}: {system error}": a failed operating-system call.
  struct Io {
    // The failed operation's name ("attach TXU").
    std::string operation;
    // The error code that the failed call reported (errno).
    int os_error = 0;
  };
  // "invalid device data: {}": a rejected value or an unexpected device answer.
  struct Invalid {
    std::string text;
  };
  // "device timeout: {}": a wait that ran out.
  struct Timeout {
    std::string text;
  };
  // "package error: {}": the package error, kept whole.
  struct Package {
    txu_package::PackageError error;
  };
  // "ELF error: {}": the ELF reader's error.
  struct Elf {
    zelvor::Error error;
  };

  using Variant = std::variant<Io, Invalid, Timeout, Package, Elf>;

  template <zelvor::CaseOf<Variant> Case>
  DriverError(Case error) : variant(std::move(error)) {}

  std::string message() const;
  // Io: the system error; Package: the package error; Elf: the ELF reader's error.
  std::optional<zelvor::Error> source() const;

  Variant variant;
};

// The debug form: the case name with its contents, text quoted.
void debug_format(std::string& out, const DriverError& error);

// The system's description of an error code with its number: "No such file or directory (os
// error 2)".
std::string os_error_text(int code);

template <class T = void>
using DriverResult = std::expected<T, DriverError>;

}  // namespace txu_driver
