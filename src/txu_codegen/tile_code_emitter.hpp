// The tile code emitter: turns one tile's program and host phases into supervisor code that runs
// the host phases, the steps (once or a counted number of invocations) and cycle samples, then jumps
// to the runtime's completion entry; plus the rows (exchange programs and tables) the code refers to.
// Pure: equal inputs give equal bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "txu_codegen/codegen_error.hpp"
#include "txu_codegen/host_program.hpp"
#include "txu_codegen/tile_code.hpp"
#include "txu_codegen/tile_program.hpp"

namespace txu_codegen {

struct EmitOptions {
  std::optional<std::uint32_t> start_sample;  // sampled around every invocation's steps
  std::optional<std::uint32_t> end_sample;
  std::uint32_t code_address = 0;  // where the code is placed; every branch target derives from it
  std::uint32_t invocations = 1;   // how many times the steps run; nonzero
  friend bool operator==(const EmitOptions&, const EmitOptions&) = default;
};

// Words placed in tile memory for the code: an exchange program or a table.
struct PlacedExchangeRow {
  std::vector<std::uint32_t> words;
  std::uint32_t address = 0;
  friend bool operator==(const PlacedExchangeRow&, const PlacedExchangeRow&) = default;
};

struct GeneratedProgram {
  std::vector<std::uint8_t> code;       // little-endian words, placed at the code address
  std::vector<PlacedExchangeRow> rows;  // ascending addresses, each address once
  friend bool operator==(const GeneratedProgram&, const GeneratedProgram&) = default;
};

// Where a step list sits: the enclosing repeat's pointer count and iteration count, if any.
struct StepScope {
  bool inside_repeat = false;
  std::uint32_t pointer_count = 0;
  bool patches_allowed = false;
  std::uint32_t repeat_count = 0;
};

std::expected<GeneratedProgram, CodegenError> emit(const TileProgram& program, const SymbolMap& symbols,
                                                   const HostProgram& host, const EmitOptions& options);

// Checks a step list (recursing into repeat bodies) before anything is emitted.
std::expected<void, CodegenError> validate_steps(std::span<const TileStep> steps, bool inside_repeat,
                                                 std::uint32_t pointer_count, bool patches_allowed,
                                                 std::uint32_t repeat_count);

// The state of one emission: the code, the rows appended so far and the tile's context.
struct EmitContext {
  TileCode code;
  std::vector<PlacedExchangeRow> rows;
  const SymbolMap* symbols = nullptr;
  std::uint32_t code_address = 0;
  std::uint16_t tile = 0;
  std::optional<std::uint32_t> worker_barrier;  // looked up when some step needs it
};

// Encodes a step list into the code and appends its rows; recursive for repeat bodies.
std::expected<void, CodegenError> emit_steps(EmitContext& context, std::span<const TileStep> steps,
                                             const StepScope& scope);

// Loads a tile address into a register: an immediate, or a repeat pointer plus its offset.
std::expected<void, CodegenError> emit_address(TileCode& code, std::uint8_t reg, const TileAddress& address,
                                               bool inside_repeat, std::uint32_t pointer_count);

// Runs of inactive phases call the repeat routine, runs of active phases with one value the host
// run routine.
std::expected<void, CodegenError> emit_host_phases(TileCode& code, const SymbolMap& symbols,
                                                   std::span<const HostPhase> phases);

std::expected<void, CodegenError> emit_cycle_sample(TileCode& code, const SymbolMap& symbols,
                                                    std::uint32_t sample_address);

// True for an active exchange step and for a repeat that holds one at any depth.
bool active_exchange(const TileStep& step);

}  // namespace txu_codegen
