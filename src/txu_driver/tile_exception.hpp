// The exception of a tile context (bits 4 to 7 of its status register) and the exchange receive
// error of a tile (bits 27 to 29 of its context-state word), with their display names.
#pragma once

#include <cstdint>
#include <string_view>

namespace txu_driver {

enum class TileException : std::uint8_t {
  None,
  Rbrk,
  Pbrk0,
  Pbrk1,
  Bos,
  Fp,
  Conflict,
  Exconf,
  InvalidAddr,
  InvalidOp,
  InvalidPc,
  Dbrk,
  InvalidInstr,
  Exerr,
  Memerr,
  Ibrk,
};

// "TEXCPT_NONE" to "TEXCPT_IBRK".
std::string_view tile_exception_name(TileException exception);
// The exception held in bits 4 to 7 of a status register.
TileException tile_exception_from_status(std::uint32_t status);

enum class TileExchangeReceiveError : std::uint8_t {
  None,
  InstructionClash,
  InstructionFetchClash,
  Address,
  Workers,
  DataBreak,
  Configuration,
  Modification,
};

// "None", "InstructionClash", ... as the diagnostics print them.
std::string_view tile_exchange_receive_error_name(TileExchangeReceiveError error);

}  // namespace txu_driver
