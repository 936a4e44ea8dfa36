// Checks an encoded tile program against the schedule it was encoded from: its length in cycles,
// its incoming controls with their effect cycles, and its outgoing send intervals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "txu_exchange/diagnostic/decoder.hpp"
#include "txu_exchange/error.hpp"
#include "txu_exchange/tile_program_schedule.hpp"

namespace txu_exchange::diagnostic {

// The same checks without the listing of the program, for callers that need only the verdict.
std::expected<void, ExchangeError> check_tile_program(std::size_t tile, const TileProgramSchedule& schedule,
                                                      std::span<const std::uint32_t> words);

// `tile` only names the tile in the DEBUG report of a control mismatch.
std::expected<PlanProgramDiagnostic, ExchangeError> validate_tile_program(std::size_t tile,
                                                                          const TileProgramSchedule& schedule,
                                                                          std::span<const std::uint32_t> words);

}  // namespace txu_exchange::diagnostic
