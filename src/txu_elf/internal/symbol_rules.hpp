// Classification of symbols shared by object inspection and the linker: definitions, absolute
// symbols and reserved section indices.
#pragma once

#include <optional>
#include <string_view>

#include "txu_elf/elf_format.hpp"
#include "txu_elf/object_file.hpp"

namespace txu_elf::internal {

// SHN_UNDEF or an index from 0xFF00 to 0xFFFE (SHN_XINDEX is an ordinary, extended index).
inline bool undefined_or_reserved(const Symbol& symbol) {
  return symbol.shndx == elf::shn_undef || (symbol.shndx >= elf::shn_loreserve && symbol.shndx != elf::shn_xindex);
}

// Functions, data objects and untyped labels in a section, except local untyped names beginning
// with '$' (mapping markers, not addresses anyone refers to). `name` is absent when unreadable.
inline bool is_definition(const Symbol& symbol, std::optional<std::string_view> name) {
  if (undefined_or_reserved(symbol)) return false;
  switch (symbol.type()) {
    case elf::stt_func:
    case elf::stt_object:
      return true;
    case elf::stt_notype:
      return !(symbol.is_local() && name && name->starts_with('$'));
    default:
      return false;
  }
}

inline bool is_absolute_symbol(const Symbol& symbol) {
  return symbol.shndx == elf::shn_abs && symbol.type() != elf::stt_file;
}

inline bool is_global(const Symbol& symbol) { return !symbol.is_local(); }

}  // namespace txu_elf::internal
