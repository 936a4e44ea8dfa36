// The tile compiler's stand-in dialect, assembled into a relocatable Tessel object.
//
//   .routine NAME, LINK   starts a routine in its own section ".text.NAME" with the global symbol
//                         NAME; its body opens with the trap word 0x0E000000 + length of NAME, the
//                         name zero-padded to whole words, and the return through register LINK
//                         (7, 9 or 10)
//   .word VALUE           appends a data word: a number, or a symbol written by a 32-bit RELA
//                         relocation (type 4)
//   .label NAME           a global symbol for the next word of the current routine
//   .frame BYTES, REGS    checks a worker frame: BYTES is 4 per argument register ($m0 to $m15,
//                         comma-separated, possibly none) rounded up to 16
//
// The simulated device recognises a routine by its trap word and name, so the body layout above is
// a contract between this tool and the device model.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "preprocessor.hpp"

namespace quarn_sdk {

inline constexpr std::uint32_t trap_word = 0x0E000000;
inline constexpr std::uint32_t max_name_length = 0xFFFF;
// The relocation type that writes a whole 32-bit address.
inline constexpr std::uint32_t absolute_word_relocation = 4;

// The return word through link register `link`: 0x43000000 with the register in bits 20-23.
constexpr std::uint32_t return_word(std::uint32_t link) { return 0x43000000u | (link << 20); }

std::expected<std::vector<std::uint8_t>, SourceError> assemble(std::span<const SourceLine> lines);

}  // namespace quarn_sdk
