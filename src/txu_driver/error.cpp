// Messages, causes and debug forms of the driver's error.
#include "txu_driver/error.hpp"

#include <system_error>

#include <fmt/core.h>

#include "zelvor/debug_format.hpp"

namespace txu_driver {
namespace {

using E = DriverError;

// One overload per variant case. message() reaches them through std::visit, so a case added to
// Variant without a matching overload does not compile.
std::string text(const E::Io& error) { return fmt::format("{}: {}", error.operation, os_error_text(error.os_error)); }
std::string text(const E::Invalid& error) { return fmt::format("invalid device data: {}", error.text); }
std::string text(const E::Timeout& error) { return fmt::format("device timeout: {}", error.text); }
std::string text(const E::Package& error) { return fmt::format("package error: {}", error.error.message()); }
std::string text(const E::Elf& error) { return fmt::format("ELF error: {}", error.error.message()); }

// The cause is a fresh error holding only the system text, which becomes the second chain entry,
// such as "No such file or directory (os error 2)".
std::optional<zelvor::Error> cause(const E::Io& error) { return zelvor::Error(os_error_text(error.os_error)); }
// Invalid and Timeout carry only their own text and have no cause.
std::optional<zelvor::Error> cause(const E::Invalid&) { return std::nullopt; }
std::optional<zelvor::Error> cause(const E::Timeout&) { return std::nullopt; }
// The package error is converted whole, so its own chain follows the driver's message.
std::optional<zelvor::Error> cause(const E::Package& error) { return zelvor::Error::from(error.error); }
std::optional<zelvor::Error> cause(const E::Elf& error) { return error.error; }

// Debug tuples are named after the case. Io shows the operation and the system text; Package and
// Elf show only the wrapped message.
void debug_case(std::string& out, const E::Io& error) {
  zelvor::debug_tuple(out, "Io", error.operation, os_error_text(error.os_error));
}
void debug_case(std::string& out, const E::Invalid& error) { zelvor::debug_tuple(out, "Invalid", error.text); }
void debug_case(std::string& out, const E::Timeout& error) { zelvor::debug_tuple(out, "Timeout", error.text); }
void debug_case(std::string& out, const E::Package& error) {
  zelvor::debug_tuple(out, "Package", error.error.message());
}
void debug_case(std::string& out, const E::Elf& error) { zelvor::debug_tuple(out, "Elf", error.error.message()); }

}  // namespace

std::string DriverError::message() const {
  return std::visit([](const auto& error) { return text(error); }, variant);
}

std::optional<zelvor::Error> DriverError::source() const {
  return std::visit([](const auto& error) { return cause(error); }, variant);
}

void debug_format(std::string& out, const DriverError& error) {
  std::visit([&out](const auto& value) { debug_case(out, value); }, error.variant);
}

std::string os_error_text(int code) {
  // On Linux, code 2 gives "No such file or directory (os error 2)"; the number is always appended
  // after the system's text.
  return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

}  // namespace txu_driver
