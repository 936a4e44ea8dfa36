// Numeric constants of the ELF32 file format used by the object reader, the writer and the linker.
#pragma once

#include <cstdint>

namespace txu_elf::elf {

// Identification.
inline constexpr std::uint8_t elfclass32 = 1;
// Little-endian data encoding. elfclass32 and this value are the bytes at indices 4 and 5 of
// e_ident.
inline constexpr std::uint8_t elfdata2lsb = 1;
// The only defined ELF version, used both in e_ident and in e_version.
inline constexpr std::uint8_t ev_current = 1;

// Sizes of the ELF32 records.
inline constexpr std::uint32_t file_header_size = 52;
// Ten 4-byte fields of an ELF32 section header: 10 × 4 = 40.
inline constexpr std::uint32_t section_header_size = 40;
// Eight 4-byte fields of an ELF32 program header: 8 × 4 = 32.
inline constexpr std::uint32_t program_header_size = 32;
// st_name, st_value and st_size take 4 bytes each, st_info and st_other 1 each, and st_shndx 2:
// 4+4+4+1+1+2 = 16.
inline constexpr std::uint32_t symbol_size = 16;
// r_offset and r_info, 4 bytes each. rela_size adds the 4-byte r_addend, giving 12.
inline constexpr std::uint32_t rel_size = 8;
inline constexpr std::uint32_t rela_size = 12;
// ch_type, ch_size and ch_addralign, 4 bytes each, in the header that precedes a compressed
// section's data.
inline constexpr std::uint32_t compression_header_size = 12;

// File types.
inline constexpr std::uint16_t et_rel = 1;
inline constexpr std::uint16_t et_exec = 2;

// The tile processor's machine number.
inline constexpr std::uint16_t em_tessel = 0xF8;

// Section types.
inline constexpr std::uint32_t sht_null = 0;
inline constexpr std::uint32_t sht_progbits = 1;
inline constexpr std::uint32_t sht_symtab = 2;
inline constexpr std::uint32_t sht_strtab = 3;
inline constexpr std::uint32_t sht_rela = 4;
inline constexpr std::uint32_t sht_note = 7;
inline constexpr std::uint32_t sht_nobits = 8;
inline constexpr std::uint32_t sht_rel = 9;
inline constexpr std::uint32_t sht_init_array = 14;
inline constexpr std::uint32_t sht_group = 17;
inline constexpr std::uint32_t sht_symtab_shndx = 18;

// Section flags.
inline constexpr std::uint32_t shf_write = 0x1;
inline constexpr std::uint32_t shf_alloc = 0x2;
inline constexpr std::uint32_t shf_execinstr = 0x4;
inline constexpr std::uint32_t shf_merge = 0x10;
inline constexpr std::uint32_t shf_strings = 0x20;
// A section with this flag holds a section index in its sh_info field.
inline constexpr std::uint32_t shf_info_link = 0x40;
inline constexpr std::uint32_t shf_tls = 0x400;
inline constexpr std::uint32_t shf_compressed = 0x800;

// Special section indices.
inline constexpr std::uint16_t shn_undef = 0;
// Indices from here up to 0xFFFF are reserved and name no real section.
inline constexpr std::uint16_t shn_loreserve = 0xFF00;
inline constexpr std::uint16_t shn_abs = 0xFFF1;
inline constexpr std::uint16_t shn_common = 0xFFF2;
// The symbol's real section index is then stored in its entry of the SHT_SYMTAB_SHNDX section.
inline constexpr std::uint16_t shn_xindex = 0xFFFF;

// Symbol bindings and types.
inline constexpr std::uint8_t stb_local = 0;
inline constexpr std::uint8_t stb_global = 1;
inline constexpr std::uint8_t stb_weak = 2;
inline constexpr std::uint8_t stt_notype = 0;
inline constexpr std::uint8_t stt_object = 1;
inline constexpr std::uint8_t stt_func = 2;
inline constexpr std::uint8_t stt_section = 3;
inline constexpr std::uint8_t stt_file = 4;
inline constexpr std::uint8_t stt_common = 5;
inline constexpr std::uint8_t stt_tls = 6;

constexpr std::uint8_t symbol_info(std::uint8_t binding, std::uint8_t type) {
  // Places the binding in the high four bits and the type in the low four: symbol_info(stb_global,
  // stt_func) is 0x12.
  return static_cast<std::uint8_t>((binding << 4) | (type & 0xF));
}

// Program header types and flags.
inline constexpr std::uint32_t pt_null = 0;
inline constexpr std::uint32_t pt_load = 1;
inline constexpr std::uint32_t pt_note = 4;
inline constexpr std::uint32_t pf_x = 1;
inline constexpr std::uint32_t pf_w = 2;
// Flags combine by OR: a readable, executable segment is pf_r | pf_x = 5.
inline constexpr std::uint32_t pf_r = 4;

// Compression types of SHF_COMPRESSED sections.
inline constexpr std::uint32_t elfcompress_zlib = 1;
inline constexpr std::uint32_t elfcompress_zstd = 2;

}  // namespace txu_elf::elf
