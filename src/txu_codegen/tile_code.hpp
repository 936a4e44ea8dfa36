// TileCode: the supervisor instruction words the emitter writes directly (no assembler), with the
// encodings of constant loads, jumps, calls and word addresses; and the lookup of runtime symbols.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "txu_codegen/codegen_error.hpp"

namespace txu_codegen {

// A linked tile image's symbols: name to tile address.
using SymbolMap = std::map<std::string, std::uint32_t>;

// Register roles in generated code.
inline constexpr std::uint8_t scratch_register = 0;
inline constexpr std::uint8_t control_value_register = 8;
inline constexpr std::uint8_t stack_register = 11;
// Link registers: kernels, exchange programs, cycle samples and half-word copies; the patch and host
// routines; the worker barrier.
inline constexpr std::uint8_t kernel_link_register = 10;
inline constexpr std::uint8_t routine_link_register = 9;
inline constexpr std::uint8_t barrier_link_register = 7;

// True when a call or conditional-branch target fits its 19-bit word field: a multiple of 4 below
// 0x200000.
constexpr bool encodable_code_target(std::uint32_t target) { return (target & 0xFFE00003u) == 0; }

struct TileCode {
  std::vector<std::uint32_t> words;

  void push(std::uint32_t word) { words.push_back(word); }
  std::size_t size() const { return words.size(); }

  // Loads a constant into a register: one word up to 0xFFFFF, else the upper 20 bits, a shift by
  // 12 and an add of the lower 12 bits. A register above 15 appends nothing.
  std::expected<void, CodegenError> setzi(std::uint8_t reg, std::uint32_t immediate);
  // Loads the full target into register 0 and branches through it; any address loads.
  void jump(std::uint32_t target);
  // Calls `target`, keeping the return address in `link`; fails with "call operand".
  std::expected<void, CodegenError> call(std::uint8_t link, std::uint32_t target);

  // The tile address of word `index` of code loaded at `code_address`.
  static std::expected<std::uint32_t, CodegenError> address(std::uint64_t index, std::uint32_t code_address);

  // The words in little-endian byte order.
  std::vector<std::uint8_t> bytes() const;
};

// The address of a runtime symbol; fails with "missing runtime symbol {}".
std::expected<std::uint32_t, CodegenError> symbol(const SymbolMap& symbols, std::string_view name);

}  // namespace txu_codegen
