// The driver's error: a failed operating-system call with the name of the operation, rejected
// values and unexpected device answers, waits that ran out, and wrapped package and ELF errors.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "txu_package/error.hpp"
#include "zelvor/error.hpp"

namespace txu_driver {

struct DriverError {
  enum class Kind : std::uint8_t {
    Io,       // "{operation}: {system error}"
    Invalid,  // "invalid device data: {}"
    Timeout,  // "device timeout: {}"
    Package,  // "package error: {}"
    Elf,      // "ELF error: {}"
  };

  Kind kind = Kind::Invalid;
  // Io: the failed operation's name ("attach TXU").
  std::string operation;
  // Io: the error code that the failed call reported (errno).
  int os_error = 0;
  // Invalid, Timeout: the text.
  std::string text;
  // Package: the package error, kept whole.
  std::optional<txu_package::PackageError> package;
  // Elf: the ELF reader's error.
  std::optional<zelvor::Error> elf;

  static DriverError io(std::string_view operation, int os_error);
  static DriverError invalid(std::string text);
  static DriverError timeout(std::string text);
  static DriverError from_package(txu_package::PackageError error);
  static DriverError from_elf(zelvor::Error error);

  std::string message() const;
  // Io: the system error; Package: the package error; Elf: the ELF reader's error.
  std::optional<zelvor::Error> source() const;
};

// The system's description of an error code with its number: "No such file or directory (os
// error 2)".
std::string os_error_text(int code);

template <class T = void>
using DriverResult = std::expected<T, DriverError>;

}  // namespace txu_driver
