// Messages and causes of the toolchain and linker error.
#include "txu_elf/elf_error.hpp"

#include <fmt/core.h>

namespace txu_elf {

namespace {

using E = ElfError;

// Io and Read share the "I/O error" prefix and differ only in their cause.
std::string text(const E::Io& error) { return "I/O error: " + error.error.message(); }
std::string text(const E::Read& error) { return "I/O error: " + error.error.message(); }
std::string text(const E::Object& error) { return "object error: " + error.error.message(); }
std::string text(const E::Tool& error) { return "tool failed: " + error.text; }
std::string text(const E::Link& error) { return "link error: " + error.text; }
std::string text(const E::InsecureCache& error) {
  return fmt::format("refusing kernel cache directory {}: {}", error.path.string(), error.reason);
}
std::string text(const E::Write& error) { return "cannot write ELF object: " + error.text; }

// Io's cause is built from the error code's message text alone, while Read and Object convert
// their stored error through zelvor::Error::from.
std::optional<zelvor::Error> cause(const E::Io& error) { return zelvor::Error(error.error.message()); }
std::optional<zelvor::Error> cause(const E::Read& error) { return zelvor::Error::from(error.error); }
std::optional<zelvor::Error> cause(const E::Object& error) { return zelvor::Error::from(error.error); }
// Text-only cases have no underlying error to report.
std::optional<zelvor::Error> cause(const E::Tool&) { return std::nullopt; }
std::optional<zelvor::Error> cause(const E::Link&) { return std::nullopt; }
std::optional<zelvor::Error> cause(const E::InsecureCache&) { return std::nullopt; }
std::optional<zelvor::Error> cause(const E::Write&) { return std::nullopt; }

}  // namespace

// Defaulted in this translation unit, so callers call these functions instead of inlining the
// variant's copy and move.
ElfError::ElfError(const ElfError& other) = default;
ElfError::ElfError(ElfError&& other) noexcept = default;
ElfError& ElfError::operator=(const ElfError& other) = default;
ElfError& ElfError::operator=(ElfError&& other) noexcept = default;
ElfError::~ElfError() = default;

// std::visit selects the text overload for the active case. Adding a case to Variant without
// matching text and cause overloads fails to compile.
std::string ElfError::message() const {
  return std::visit([](const auto& error) { return text(error); }, variant);
}

std::optional<zelvor::Error> ElfError::source() const {
  return std::visit([](const auto& error) { return cause(error); }, variant);
}

}  // namespace txu_elf
