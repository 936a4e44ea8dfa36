// Messages of the ELF32 object reader's error.
#include "txu_elf/reader_error.hpp"

#include <fmt/core.h>

namespace txu_elf {

namespace {

using E = ReaderError;

// One text overload per case of ReaderError::Variant, chosen by overload resolution in message();
// a case added to the variant without its own overload makes message() fail to compile.
std::string text(const E::NotElf&) { return "not an ELF file"; }
std::string text(const E::UnsupportedClass& error) {
  return fmt::format("unsupported ELF class {} (only 32-bit objects are read)", error.value);
}
std::string text(const E::UnsupportedEncoding& error) {
  return fmt::format("unsupported ELF data encoding {} (only little-endian objects are read)", error.value);
}
// For example what "section header table", offset 4096, size 400 and file_size 4000 read "section
// header table at offset 4096 with size 400 lies beyond the end of the file (4000 bytes)".
std::string text(const E::Truncated& error) {
  return fmt::format("{} at offset {} with size {} lies beyond the end of the file ({} bytes)", error.what,
                     error.offset, error.size, error.file_size);
}
std::string text(const E::BadEntrySize& error) {
  return fmt::format("invalid {} entry size {}", error.what, error.value);
}
std::string text(const E::BadSectionIndex& error) {
  return fmt::format("{} refers to section {}, which does not exist", error.what, error.value);
}
std::string text(const E::BadString& error) {
  return fmt::format("{} at string offset {} is outside its string table or unterminated", error.what, error.value);
}
std::string text(const E::BadSymbolIndex& error) {
  return fmt::format("symbol index {} is outside the symbol table", error.value);
}
std::string text(const E::Unsupported& error) { return fmt::format("unsupported ELF construct: {}", error.what); }
// The section index comes before the reason: value 3 with what "bad header" reads "compressed
// section 3: bad header".
std::string text(const E::Compression& error) {
  return fmt::format("compressed section {}: {}", error.value, error.what);
}

}  // namespace

ReaderError::ReaderError(const ReaderError& other) = default;
ReaderError::ReaderError(ReaderError&& other) noexcept = default;
ReaderError& ReaderError::operator=(const ReaderError& other) = default;
ReaderError& ReaderError::operator=(ReaderError&& other) noexcept = default;
ReaderError::~ReaderError() = default;

std::string ReaderError::message() const {
  // std::visit calls the lambda with whichever case is active, and the call to text inside it
  // picks that case's overload.
  return std::visit([](const auto& error) { return text(error); }, variant);
}

}  // namespace txu_elf
