// Names of tile exceptions and exchange receive errors.
#include "txu_driver/tile_exception.hpp"

#include <array>

namespace txu_driver {

// Looks up the name by the enumerator's numeric value, so the table order must match the
// TileException declaration order (Rbrk is 1 and names as "TEXCPT_RBRK").
std::string_view tile_exception_name(TileException exception) {
  static constexpr std::array<std::string_view, 16> names = {
      "TEXCPT_NONE",          "TEXCPT_RBRK",       "TEXCPT_PBRK0",      "TEXCPT_PBRK1",
      "TEXCPT_BOS",           "TEXCPT_FP",         "TEXCPT_CONFLICT",   "TEXCPT_EXCONF",
      "TEXCPT_INVALID_ADDR",  "TEXCPT_INVALID_OP", "TEXCPT_INVALID_PC", "TEXCPT_DBRK",
      "TEXCPT_INVALID_INSTR", "TEXCPT_EXERR",      "TEXCPT_MEMERR",     "TEXCPT_IBRK",
  };
  // The four-bit mask keeps any value cast into the enum within the 16 entries: 0x13 would name as
  // index 3, "TEXCPT_PBRK1".
  return names[static_cast<std::size_t>(exception) & 0xF];
}

TileException tile_exception_from_status(std::uint32_t status) {
  // Shifts the exception field down and keeps four bits: status 0x000000A5 gives 0xA, which is
  // InvalidPc.
  return static_cast<TileException>((status >> 4) & 0xF);
}

std::string_view tile_exchange_receive_error_name(TileExchangeReceiveError error) {
  static constexpr std::array<std::string_view, 8> names = {
      "None",    "InstructionClash", "InstructionFetchClash", "Address",
      "Workers", "DataBreak",        "Configuration",         "Modification",
  };
  // The three-bit mask keeps the index within the eight names, as in tile_exception_name.
  return names[static_cast<std::size_t>(error) & 7];
}

}  // namespace txu_driver
