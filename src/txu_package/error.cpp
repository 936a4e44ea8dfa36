// Messages and sources of the package format's error.
#include "txu_package/error.hpp"

#include <utility>

#include <fmt/core.h>

namespace txu_package {

namespace {

std::string io_text(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

std::string enum_text(std::uint16_t value) { return fmt::format("enum value {} is not defined by the schema", value); }

}  // namespace

PackageError PackageError::capnp(std::string description) {
  PackageError error;
  error.kind = Kind::Capnp;
  error.detail = std::move(description);
  return error;
}

PackageError PackageError::io(std::error_code code) {
  PackageError error;
  error.kind = Kind::Io;
  error.io_error = code;
  return error;
}

PackageError PackageError::utf8(std::string description) {
  PackageError error;
  error.kind = Kind::Utf8;
  error.detail = std::move(description);
  return error;
}

PackageError PackageError::schema_enum(std::uint16_t value) {
  PackageError error;
  error.kind = Kind::SchemaEnum;
  error.enum_value = value;
  return error;
}

PackageError PackageError::invalid(std::string message) {
  PackageError error;
  error.kind = Kind::Invalid;
  error.detail = std::move(message);
  return error;
}

std::string PackageError::message() const {
  switch (kind) {
    case Kind::Capnp:
      return fmt::format("Cap'n Proto error: {}", detail);
    case Kind::Io:
      return fmt::format("I/O error: {}", io_text(io_error));
    case Kind::Utf8:
      return fmt::format("invalid UTF-8 text: {}", detail);
    case Kind::SchemaEnum:
      return fmt::format("unknown schema enum value: {}", enum_value);
    case Kind::Invalid:
      return fmt::format("invalid package: {}", detail);
  }
  return {};
}

std::optional<zelvor::Error> PackageError::source() const {
  switch (kind) {
    case Kind::Capnp:
    case Kind::Utf8:
      return zelvor::Error(detail);
    case Kind::Io:
      return zelvor::Error(io_text(io_error));
    case Kind::SchemaEnum:
      return zelvor::Error(enum_text(enum_value));
    case Kind::Invalid:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace txu_package
