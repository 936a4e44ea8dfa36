// A small interpreter of generated supervisor code for tests: runs the words, records every call by
// symbol (exchange programs by address) with the registers at the call, and the exchange control,
// synchronisation and checkpoint words; skips the inline tables of half-word copies and applies the
// patch routines to its memory, so loops and patches can be checked by behaviour.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "txu_codegen/tile_code.hpp"
#include "txu_codegen/tile_code_emitter.hpp"

namespace txu_codegen::testing {

struct TraceEntry {
  // A called symbol, "exchange 0x..." for a call of an address no symbol names, or a word:
  // "sync", "inactive", "checkpoint N", "a0=V", "a1=V", "a3=V", "a4=V", "a6=V", "a7".
  std::string what;
  std::array<std::uint32_t, 16> registers{};
};

struct Trace {
  std::vector<TraceEntry> entries;
  std::map<std::uint32_t, std::uint32_t> memory;  // words by address: code, rows, stack
  std::uint64_t words_run = 0;
};

// Runs the code placed at `code_address` until it jumps to "zelvor_static_complete". Fails with a
// description on an unknown word, a fetch outside the code, or more than `word_limit` words.
std::expected<Trace, std::string> interpret(const GeneratedProgram& program, const SymbolMap& symbols,
                                            std::uint32_t code_address, std::uint64_t word_limit = 10'000'000);

// The `what` of every entry, in order.
std::vector<std::string> trace_names(const Trace& trace);

// The entries that called `name`.
std::vector<TraceEntry> calls_of(const Trace& trace, const std::string& name);

}  // namespace txu_codegen::testing
