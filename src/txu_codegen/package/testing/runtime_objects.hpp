// Small device runtime and kernel objects for tests of runtime links and tile images, made with
// the ELF writer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "txu_elf/object_writer.hpp"

namespace txu_codegen::package::testing {

namespace elf = txu_elf::elf;

// The six symbols whose values the package build fixes per tile, in runtime-symbol table order.
inline const char* const fixed_runtime_names[6] = {
    "zelvor_static_worker_sync_context", "zelvor_static_worker_stack_base",
    "zelvor_static_prng_seed",           "zelvor_static_program",
    "zelvor_static_completion",          "zelvor_static_host_staging"};

namespace objects_detail {

constexpr std::uint32_t code_flags = elf::shf_alloc | elf::shf_execinstr;

inline std::uint16_t section16(std::uint32_t section) { return static_cast<std::uint16_t>(section); }

}  // namespace objects_detail

using objects_detail::code_flags;
using objects_detail::section16;

// A runtime object: "zelvor_static_start" (16 words, the first six holding the six fixed runtime
// symbols through absolute relocations) and one 8-byte routine section per name of `routines`,
// each referring to the next. `bulk` bytes of one more routine "zelvor_static_bulk", which the
// entry refers to, push the image past the lower executable region when large.
inline std::vector<std::uint8_t> runtime_object(std::span<const std::string> routines, std::uint32_t bulk = 0) {
  txu_elf::ObjectWriter w;
  std::uint32_t const start = w.add_section({.name = ".text.zelvor_static_start",
                                             .flags = code_flags,
                                             .alignment = 8,
                                             .data = std::vector<std::uint8_t>(64, 0)});
  std::vector<std::uint32_t> sections;
  for (const auto& name : routines) {
    sections.push_back(w.add_section(
        {.name = ".text." + name, .flags = code_flags, .alignment = 8, .data = std::vector<std::uint8_t>(8, 0x5A)}));
  }
  std::uint32_t bulk_section = 0;
  if (bulk > 0) {
    bulk_section = w.add_section({.name = ".text.zelvor_static_bulk",
                                  .flags = code_flags,
                                  .alignment = 8,
                                  .data = std::vector<std::uint8_t>(bulk, 0x33)});
  }
  w.add_symbol({.name = "zelvor_static_start", .type = elf::stt_func, .section = section16(start)});
  std::vector<std::uint32_t> symbols;
  for (std::size_t i = 0; i < routines.size(); ++i) {
    symbols.push_back(w.add_symbol({.name = routines[i], .type = elf::stt_func, .section = section16(sections[i])}));
  }
  std::uint32_t bulk_symbol = 0;
  if (bulk > 0) {
    bulk_symbol =
        w.add_symbol({.name = "zelvor_static_bulk", .type = elf::stt_func, .section = section16(bulk_section)});
  }
  for (std::uint32_t i = 0; i < 6; ++i) {
    std::uint32_t const fixed = w.add_symbol({.name = fixed_runtime_names[i]});
    w.add_relocation(start, {.offset = 4 * i, .type = 4, .symbol = fixed, .addend = 0});
  }
  if (bulk > 0) w.add_relocation(start, {.offset = 24, .type = 4, .symbol = bulk_symbol, .addend = 0});
  for (std::size_t i = 0; i + 1 < routines.size(); ++i) {
    w.add_relocation(sections[i], {.offset = 0, .type = 4, .symbol = symbols[i + 1], .addend = 0});
  }
  return w.finish().value();
}

// A kernel object defining one 16-byte routine per name of `symbols`; each refers to
// "zelvor_static_complete", which the runtime must define.
inline std::vector<std::uint8_t> kernel_object(std::span<const std::string> symbols) {
  txu_elf::ObjectWriter w;
  std::vector<std::uint32_t> sections;
  for (const auto& name : symbols) {
    sections.push_back(w.add_section(
        {.name = ".text." + name, .flags = code_flags, .alignment = 8, .data = std::vector<std::uint8_t>(16, 0x6B)}));
  }
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    w.add_symbol({.name = symbols[i], .type = elf::stt_func, .section = section16(sections[i])});
  }
  std::uint32_t const complete = w.add_symbol({.name = "zelvor_static_complete"});
  for (std::uint32_t const section : sections) {
    w.add_relocation(section, {.offset = 4, .type = 4, .symbol = complete, .addend = 0});
  }
  return w.finish().value();
}

}  // namespace txu_codegen::package::testing
