// Messages and causes of the driver's error.
#include "txu_driver/error.hpp"

#include <system_error>
#include <utility>

#include <fmt/core.h>

namespace txu_driver {

DriverError DriverError::io(std::string_view operation, int os_error) {
  DriverError error;
  error.kind = Kind::Io;
  error.operation = std::string(operation);
  error.os_error = os_error;
  return error;
}

DriverError DriverError::invalid(std::string text) {
  DriverError error;
  error.kind = Kind::Invalid;
  error.text = std::move(text);
  return error;
}

DriverError DriverError::timeout(std::string text) {
  DriverError error;
  error.kind = Kind::Timeout;
  error.text = std::move(text);
  return error;
}

DriverError DriverError::from_package(txu_package::PackageError package_error) {
  DriverError error;
  error.kind = Kind::Package;
  error.package = std::move(package_error);
  return error;
}

DriverError DriverError::from_elf(zelvor::Error elf_error) {
  DriverError error;
  error.kind = Kind::Elf;
  error.elf = std::move(elf_error);
  return error;
}

std::string DriverError::message() const {
  switch (kind) {
    case Kind::Io: return fmt::format("{}: {}", operation, os_error_text(os_error));
    case Kind::Invalid: return fmt::format("invalid device data: {}", text);
    case Kind::Timeout: return fmt::format("device timeout: {}", text);
    case Kind::Package: return fmt::format("package error: {}", package ? package->message() : std::string());
    case Kind::Elf: return fmt::format("ELF error: {}", elf ? elf->message() : std::string());
  }
  return text;
}

std::optional<zelvor::Error> DriverError::source() const {
  switch (kind) {
    case Kind::Io: return zelvor::Error(os_error_text(os_error));
    case Kind::Package:
      if (package) return zelvor::Error::from(*package);
      return std::nullopt;
    case Kind::Elf: return elf;
    case Kind::Invalid:
    case Kind::Timeout: return std::nullopt;
  }
  return std::nullopt;
}

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

}  // namespace txu_driver
