// The tile program model: one tile's supervisor program as an ordered list of steps (timed
// exchanges, kernel and routine calls, counted repeats with pointer slots, diagnostic checkpoints),
// before the emitter turns it into instruction words. All addresses are absolute tile addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "txu_codegen/internal/variant_record.hpp"

namespace txu_codegen {

// The last word of every timed exchange program, and an idle tile's whole program.
inline constexpr std::uint32_t exchange_return_word = 0x43A00000;
// The entry synchronisation of an active exchange.
inline constexpr std::uint32_t exchange_sync_word = 0x41800003;
// The first word of the synchronisation pair of a tile that does not take part in a phase.
inline constexpr std::uint32_t inactive_exchange_word = 0x40C00000;

// A per-iteration rewrite of one word of a placed exchange program inside a repeat.
struct ExchangePatch {
  std::vector<std::uint32_t> values;  // one per iteration of the enclosing repeat
  std::uint32_t table_address = 0;    // where `values` are placed
  std::uint32_t word_index = 0;       // the rewritten word of the exchange program
  friend bool operator==(const ExchangePatch&, const ExchangePatch&) = default;
};

// The rewrite of the address words of a shared exchange row before one phase runs it.
struct ExchangeSetupPatch {
  std::vector<std::uint32_t> indices;  // word indices into the placed row
  std::uint32_t indices_address = 0;
  std::vector<std::uint32_t> values;  // this phase's words for those indices
  std::uint32_t values_address = 0;
  friend bool operator==(const ExchangeSetupPatch&, const ExchangeSetupPatch&) = default;
};

// Taking part in one timed exchange phase.
struct ExchangeStep {
  std::vector<std::uint32_t> words;  // the tile's exchange program, ending with the return word
  std::uint32_t address = 0;         // where `words` are placed and called
  std::vector<ExchangePatch> patches;
  std::optional<ExchangeSetupPatch> setup;
  std::optional<std::uint32_t> control_a6;
  std::optional<std::uint32_t> start_sample;
  std::optional<std::uint32_t> end_sample;
  std::optional<std::uint16_t> control_a0;
  std::optional<std::uint16_t> control_a1;
  std::uint32_t control_a4 = 0;
  bool active = false;          // the program holds more than an optional leading sync and the return
  bool omit_a4_a7 = false;      // leave out the 0xA4 and 0xA7 control words
  bool leading_sync = false;    // `words` starts with the sync word, so the emitter adds none
  std::uint8_t control_a3 = 0;  // issued with control slot 0xA3 when nonzero
  bool worker_barrier = true;   // an active step calls the worker barrier first
  friend bool operator==(const ExchangeStep&, const ExchangeStep&) = default;
};

namespace tile_address {

struct Fixed {
  std::uint32_t address = 0;
  friend bool operator==(const Fixed&, const Fixed&) = default;
};

// The enclosing repeat's pointer `slot` plus `offset` bytes.
struct Slot {
  std::uint16_t slot = 0;
  std::uint32_t offset = 0;
  friend bool operator==(const Slot&, const Slot&) = default;
};

}  // namespace tile_address

// An address operand: an absolute address or a repeat pointer slot.
struct TileAddress : internal::VariantRecord<tile_address::Fixed, tile_address::Slot> {
  using VariantRecord::VariantRecord;
  static TileAddress fixed(std::uint32_t address) { return tile_address::Fixed{address}; }
  static TileAddress slot(std::uint16_t slot, std::uint32_t offset = 0) { return tile_address::Slot{slot, offset}; }
};

// A call of a kernel or runtime routine: output in register 2, inputs from register 3, then the
// scalar arguments.
struct ComputeStep {
  std::string symbol;
  TileAddress output;
  std::vector<TileAddress> inputs;
  std::vector<std::uint32_t> arguments;
  std::optional<std::uint32_t> start_sample;
  std::optional<std::uint32_t> end_sample;
  friend bool operator==(const ComputeStep&, const ComputeStep&) = default;
};

// One pointer of a repeat: `initial` in the first iteration, advanced by `stride` after each.
struct RepeatPointer {
  std::uint32_t initial = 0;
  std::uint32_t stride = 0;
  friend bool operator==(const RepeatPointer&, const RepeatPointer&) = default;
};

struct TileStep;

// A body of steps run `count` times with per-iteration pointer slots; bodies hold no repeats.
struct RepeatStep {
  std::vector<RepeatPointer> pointers;
  std::vector<TileStep> body;
  std::optional<std::uint32_t> start_sample;
  std::optional<std::uint32_t> end_sample;
  std::uint32_t count = 1;
  friend bool operator==(const RepeatStep&, const RepeatStep&);
};

// A host-serviced stop; its sample addresses are not emitted.
struct CheckpointStep {
  std::optional<std::uint32_t> start_sample;
  std::optional<std::uint32_t> end_sample;
  std::uint32_t id = 0;
  std::uint8_t breakpoint = 0;  // 0 or 1
  friend bool operator==(const CheckpointStep&, const CheckpointStep&) = default;
};

struct TileStep : internal::VariantRecord<ExchangeStep, ComputeStep, RepeatStep, CheckpointStep> {
  using VariantRecord::VariantRecord;
};

inline bool operator==(const RepeatStep& a, const RepeatStep& b) {
  return a.pointers == b.pointers && a.body == b.body && a.start_sample == b.start_sample &&
         a.end_sample == b.end_sample && a.count == b.count;
}

// One logical tile's program: the steps run in order once per invocation.
struct TileProgram {
  std::vector<TileStep> steps;
  std::uint16_t tile = 0;
  friend bool operator==(const TileProgram&, const TileProgram&) = default;
};

}  // namespace txu_codegen
