// The error of the ELF32 object reader: malformed, truncated or unsupported input.
#pragma once

#include <cstdint>
#include <string>

namespace txu_elf {

struct ReaderError {
  enum class Kind {
    NotElf,               // the file does not start with the ELF magic
    UnsupportedClass,     // value: the class byte
    UnsupportedEncoding,  // value: the data-encoding byte
    Truncated,            // what, offset, size, file size: a record or content beyond the file
    BadEntrySize,         // what, value: an entry size the reader cannot use
    BadSectionIndex,      // what, value: a reference to a section that does not exist
    BadString,            // what, value: a string offset outside its table or unterminated
    BadSymbolIndex,       // value: a symbol index outside the symbol table
    Unsupported,          // what: a valid but unsupported construct
    Compression,          // value: the section index; what: why its data cannot be expanded
  };

  Kind kind = Kind::NotElf;
  std::string what;
  std::uint64_t value = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t file_size = 0;

  std::string message() const;

  static ReaderError truncated(std::string what, std::uint64_t offset, std::uint64_t size, std::uint64_t file_size);
  static ReaderError with(Kind kind, std::string what, std::uint64_t value = 0);
};

}  // namespace txu_elf
