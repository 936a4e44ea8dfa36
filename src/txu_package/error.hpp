// The error of every operation of the application package format: reading, writing, validating
// and querying packages and profile files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "zelvor/error.hpp"

namespace txu_package {

struct PackageError {
  enum class Kind : std::uint8_t {
    Capnp,       // the Cap'n Proto library's error (framing, limits, pointers, write failures)
    Io,          // an operating-system input/output error
    Utf8,        // a text field that is not valid UTF-8
    SchemaEnum,  // an enumeration value that the schema does not define
    Invalid,     // an inconsistent or incompatible package
  };

  Kind kind = Kind::Invalid;
  // Capnp: the library's description; Utf8: the decoding error; Invalid: the message text.
  std::string detail;
  // Io: the system error.
  std::error_code io_error;
  // SchemaEnum: the value read from the file.
  std::uint16_t enum_value = 0;

  static PackageError capnp(std::string description);
  static PackageError io(std::error_code error);
  static PackageError utf8(std::string description);
  static PackageError schema_enum(std::uint16_t value);
  static PackageError invalid(std::string message);

  // "Cap'n Proto error: {}", "I/O error: {}", "invalid UTF-8 text: {}",
  // "unknown schema enum value: {}" or "invalid package: {}".
  std::string message() const;
  // The carried error for every kind but Invalid.
  std::optional<zelvor::Error> source() const;

  bool operator==(const PackageError&) const = default;
};

}  // namespace txu_package
