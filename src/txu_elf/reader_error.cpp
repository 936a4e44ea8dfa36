// Messages of the ELF32 object reader's error.
#include "txu_elf/reader_error.hpp"

#include <utility>

#include <fmt/core.h>

namespace txu_elf {

std::string ReaderError::message() const {
  switch (kind) {
    case Kind::NotElf:
      return "not an ELF file";
    case Kind::UnsupportedClass:
      return fmt::format("unsupported ELF class {} (only 32-bit objects are read)", value);
    case Kind::UnsupportedEncoding:
      return fmt::format("unsupported ELF data encoding {} (only little-endian objects are read)", value);
    case Kind::Truncated:
      return fmt::format("{} at offset {} with size {} lies beyond the end of the file ({} bytes)", what, offset, size,
                         file_size);
    case Kind::BadEntrySize:
      return fmt::format("invalid {} entry size {}", what, value);
    case Kind::BadSectionIndex:
      return fmt::format("{} refers to section {}, which does not exist", what, value);
    case Kind::BadString:
      return fmt::format("{} at string offset {} is outside its string table or unterminated", what, value);
    case Kind::BadSymbolIndex:
      return fmt::format("symbol index {} is outside the symbol table", value);
    case Kind::Unsupported:
      return fmt::format("unsupported ELF construct: {}", what);
    case Kind::Compression:
      return fmt::format("compressed section {}: {}", value, what);
  }
  return "unknown ELF reader error";
}

ReaderError ReaderError::truncated(std::string what, std::uint64_t offset, std::uint64_t size,
                                   std::uint64_t file_size) {
  ReaderError error;
  error.kind = Kind::Truncated;
  error.what = std::move(what);
  error.offset = offset;
  error.size = size;
  error.file_size = file_size;
  return error;
}

ReaderError ReaderError::with(Kind kind, std::string what, std::uint64_t value) {
  ReaderError error;
  error.kind = kind;
  error.what = std::move(what);
  error.value = value;
  return error;
}

}  // namespace txu_elf
