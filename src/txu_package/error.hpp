// The error of every operation of the application package format: reading, writing, validating
// and querying packages and profile files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "zelvor/error.hpp"

namespace txu_package {

struct PackageError {
  // "Cap'n Proto error: {}": the library's description (framing, limits, pointers, write failures).
  struct Capnp {
    std::string description;
    bool operator==(const Capnp&) const = default;
  };
  // "I/O error: {}": an operating-system input/output error.
  struct Io {
    std::error_code error;
    bool operator==(const Io&) const = default;
  };
  // "invalid UTF-8 text: {}": a text field that is not valid UTF-8, with the decoding error.
  struct Utf8 {
    std::string description;
    bool operator==(const Utf8&) const = default;
  };
  // "unknown schema enum value: {}": an enumeration value that the schema does not define.
  struct SchemaEnum {
    std::uint16_t value = 0;
    bool operator==(const SchemaEnum&) const = default;
  };
  // "invalid package: {}": an inconsistent or incompatible package.
  struct Invalid {
    std::string text;
    bool operator==(const Invalid&) const = default;
  };

  using Variant = std::variant<Capnp, Io, Utf8, SchemaEnum, Invalid>;

  template <zelvor::CaseOf<Variant> Case>
  PackageError(Case error) : variant(std::move(error)) {}

  std::string message() const;
  // The carried error for every case but Invalid.
  std::optional<zelvor::Error> source() const;

  bool operator==(const PackageError&) const = default;

  Variant variant;
};

}  // namespace txu_package
