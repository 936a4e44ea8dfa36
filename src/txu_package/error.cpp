// Messages and sources of the package format's error.
#include "txu_package/error.hpp"

#include <fmt/core.h>

namespace txu_package {

namespace {

using E = PackageError;

// Both the message and the source of an I/O error use this text, so each shows the operating
// system's message and code.
std::string io_text(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

// The text is used only as the cause of a SchemaEnum error; its message states the value
// differently.
std::string enum_text(std::uint16_t value) { return fmt::format("enum value {} is not defined by the schema", value); }

std::string text(const E::Capnp& error) { return fmt::format("Cap'n Proto error: {}", error.description); }
std::string text(const E::Io& error) { return fmt::format("I/O error: {}", io_text(error.error)); }
std::string text(const E::Utf8& error) { return fmt::format("invalid UTF-8 text: {}", error.description); }
std::string text(const E::SchemaEnum& error) { return fmt::format("unknown schema enum value: {}", error.value); }
std::string text(const E::Invalid& error) { return fmt::format("invalid package: {}", error.text); }

std::optional<zelvor::Error> cause(const E::Capnp& error) { return zelvor::Error(error.description); }
std::optional<zelvor::Error> cause(const E::Io& error) { return zelvor::Error(io_text(error.error)); }
std::optional<zelvor::Error> cause(const E::Utf8& error) { return zelvor::Error(error.description); }
std::optional<zelvor::Error> cause(const E::SchemaEnum& error) { return zelvor::Error(enum_text(error.value)); }
// An invalid package has no underlying cause, so its source is empty and the message alone carries
// the rule text.
std::optional<zelvor::Error> cause(const E::Invalid&) { return std::nullopt; }

}  // namespace

// std::visit picks the text overload for whichever alternative the variant holds, so each
// alternative needs one to compile.
std::string PackageError::message() const {
  return std::visit([](const auto& error) { return text(error); }, variant);
}

std::optional<zelvor::Error> PackageError::source() const {
  return std::visit([](const auto& error) { return cause(error); }, variant);
}

}  // namespace txu_package
