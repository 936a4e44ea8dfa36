// The error of the ELF32 object reader: malformed, truncated or unsupported input.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "zelvor/error.hpp"

namespace txu_elf {

struct ReaderError {
  // "not an ELF file": the file does not start with the ELF magic.
  struct NotElf {
    bool operator==(const NotElf&) const = default;
  };
  // "unsupported ELF class {} (only 32-bit objects are read)": the class byte.
  struct UnsupportedClass {
    std::uint64_t value = 0;
    bool operator==(const UnsupportedClass&) const = default;
  };
  // "unsupported ELF data encoding {} (only little-endian objects are read)": the data-encoding byte.
  struct UnsupportedEncoding {
    std::uint64_t value = 0;
    bool operator==(const UnsupportedEncoding&) const = default;
  };
  // "{} at offset {} with size {} lies beyond the end of the file ({} bytes)": a record or content
  // beyond the file.
  struct Truncated {
    std::string what;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t file_size = 0;
    bool operator==(const Truncated&) const = default;
  };
  // "invalid {} entry size {}": an entry size the reader cannot use.
  struct BadEntrySize {
    std::string what;
    std::uint64_t value = 0;
    bool operator==(const BadEntrySize&) const = default;
  };
  // "{} refers to section {}, which does not exist"
  struct BadSectionIndex {
    std::string what;
    std::uint64_t value = 0;
    bool operator==(const BadSectionIndex&) const = default;
  };
  // "{} at string offset {} is outside its string table or unterminated"
  struct BadString {
    std::string what;
    std::uint64_t value = 0;
    bool operator==(const BadString&) const = default;
  };
  // "symbol index {} is outside the symbol table"
  struct BadSymbolIndex {
    std::uint64_t value = 0;
    bool operator==(const BadSymbolIndex&) const = default;
  };
  // "unsupported ELF construct: {}": a valid but unsupported construct.
  struct Unsupported {
    std::string what;
    bool operator==(const Unsupported&) const = default;
  };
  // "compressed section {}: {}": the section index and why its data cannot be expanded.
  struct Compression {
    std::uint64_t value = 0;
    std::string what;
    bool operator==(const Compression&) const = default;
  };

  using Variant = std::variant<NotElf, UnsupportedClass, UnsupportedEncoding, Truncated, BadEntrySize, BadSectionIndex,
                               BadString, BadSymbolIndex, Unsupported, Compression>;

  template <zelvor::CaseOf<Variant> Case>
  ReaderError(Case error) : variant(std::move(error)) {}
  // Copied, moved and destroyed out of line: inlined into a caller, g++ 12 reports the inactive
  // cases of a moved variant as maybe uninitialized.
  ReaderError(const ReaderError& other);
  ReaderError(ReaderError&& other) noexcept;
  ReaderError& operator=(const ReaderError& other);
  ReaderError& operator=(ReaderError&& other) noexcept;
  ~ReaderError();

  std::string message() const;

  friend bool operator==(const ReaderError&, const ReaderError&) = default;

  Variant variant;
};

}  // namespace txu_elf
