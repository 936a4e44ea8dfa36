// Test interpreter of generated supervisor code.
#include "txu_codegen/testing/tile_interpreter.hpp"

#include <fmt/core.h>

namespace txu_codegen::testing {

std::expected<Trace, std::string> interpret(const GeneratedProgram& program, const SymbolMap& symbols,
                                            std::uint32_t code_address, std::uint64_t word_limit) {
  Trace trace;
  auto& memory = trace.memory;
  // Trailing code bytes that do not make a whole word are not loaded.
  std::uint32_t const code_words = static_cast<std::uint32_t>(program.code.size() / 4);
  for (std::uint32_t i = 0; i < code_words; ++i) {
    std::uint32_t w = 0;
    // Bytes are assembled least significant first: the bytes 0C A0 00 42 give the word 0x4200A00C.
    for (int b = 3; b >= 0; --b) w = w << 8 | program.code[4 * i + static_cast<std::uint32_t>(b)];
    memory[code_address + 4 * i] = w;
  }
  // Row words are written after the code, so a row placed at a code address replaces that code
  // word.
  for (const PlacedExchangeRow& row : program.rows) {
    for (std::size_t i = 0; i < row.words.size(); ++i)
      memory[row.address + 4 * static_cast<std::uint32_t>(i)] = row.words[i];
  }
  std::map<std::uint32_t, std::string> names;
  // Names are keyed by address; where two symbols share an address, the first one emplaced is
  // kept.
  for (const auto& [name, address] : symbols) names.emplace(address, name);
  // Addresses never written read as 0.
  auto const word_at = [&memory](std::uint32_t address) {
    auto const found = memory.find(address);
    return found == memory.end() ? 0u : found->second;
  };

  std::array<std::uint32_t, 16> r{};
  // Every load and store word below addresses memory from r[11].
  r[11] = 0x5C000;
  std::uint32_t pc = code_address;
  std::uint32_t const code_end = code_address + 4 * code_words;
  // Each entry copies all sixteen registers as they are when it is recorded.
  auto const record = [&](std::string what) { trace.entries.push_back({std::move(what), r}); };

  while (true) {
    if (trace.words_run++ >= word_limit) return std::unexpected("word limit reached");
    // Completion is checked before the range check, so the completion symbol may lie outside the
    // code.
    if (auto const name = names.find(pc); name != names.end() && name->second == "zelvor_static_complete") {
      return trace;
    }
    if (pc < code_address || pc >= code_end || pc % 4 != 0) {
      return std::unexpected(fmt::format("fetch outside the code at 0x{:x}", pc));
    }
    std::uint32_t const w = word_at(pc);
    std::uint32_t const op = w >> 24;
    std::uint32_t const a = (w >> 20) & 0xF;
    std::uint32_t const b = (w >> 16) & 0xF;
    std::uint32_t next = pc + 4;
    if (op == 0x19) {
      r[a] = w & 0xFFFFF;
    } else if ((w & 0xFF00FFFF) == 0x4200A00C && a == b) {
      r[a] <<= 12;
    } else if (op == 0x22) {
      // The low half-word is sign-extended, so a low half of 0xFFFF makes r[a] = r[b] - 1.
      r[a] = r[b] + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(w & 0xFFFF)));
    } else if ((w & 0xFFF0F000) == 0x01B0F000) {
      r[b] = word_at(r[11] + 4 * (w & 0xFFF));
    } else if ((w & 0xFFFFF000) == 0x4FB0F000) {
      memory[r[11] + 4 * (w & 0xFFF)] = r[0];
    } else if (op == 0x13) {
      // Branch targets are absolute: the low 19 bits count words and are shifted into a byte
      // address.
      if (r[0] == 0) next = (w & 0x7FFFF) << 2;
    } else if ((w & 0xFF0FFFFF) == 0x43000000) {
      next = r[a];
    } else if (op == 0x18) {
      std::uint32_t const target = (w & 0x7FFFF) << 2;
      r[a] = pc + 4;
      next = r[a];
      auto const name = names.find(target);
      if (name == names.end()) {
        record(fmt::format("exchange 0x{:x}", target));
      } else {
        record(name->second);
        if (name->second == "zelvor_static_copy_u16") {
          // The half-word copy is followed inline by its table of r[4] entries of 8 bytes each,
          // which is skipped. For example, r[4] = 3 skips 24 bytes.
          next += 8 * r[4];
        } else if (name->second == "zelvor_static_patch_word") {
          // Writes to r[2] the word at index r[5] - r[4] of the table at r[3].
          memory[r[2]] = word_at(r[3] + 4 * (r[5] - r[4]));
        } else if (name->second == "zelvor_static_patch_row") {
          // For each of r[5] entries, the word index read from the table at r[3] selects a word
          // after r[2], which receives the matching word of the table at r[4].
          for (std::uint32_t i = 0; i < r[5]; ++i) memory[r[2] + 4 * word_at(r[3] + 4 * i)] = word_at(r[4] + 4 * i);
        }
      }
    } else if (w == 0x41800003) {
      record("sync");
    } else if (w == 0x40C00000) {
      // This word must be followed by its pair; both are consumed together.
      if (word_at(pc + 4) != 0x41800001) return std::unexpected(fmt::format("unpaired inactive word at 0x{:x}", pc));
      record("inactive");
      next = pc + 8;
    } else if ((w & 0xFFFFFF00) == 0x41801000 && (w & 0xFF) <= 1) {
      record(fmt::format("checkpoint {}", w & 0xFF));
    } else if ((w & 0xFFFFFF00) == 0x43808000 && ((w & 0xFF) == 0xA0 || (w & 0xFF) == 0xA1 || (w & 0xFF) == 0xA3 ||
                                                  (w & 0xFF) == 0xA4 || (w & 0xFF) == 0xA6)) {
      // The name is the low byte, since every accepted low byte is 0xA0 plus one digit; the
      // recorded value is r[8].
      record(fmt::format("{:x}={}", (w & 0xF) | 0xA0, r[8]));
    } else if (w == 0x43F080A7) {
      record("a7");
    } else {
      return std::unexpected(fmt::format("unknown word 0x{:08x} at 0x{:x}", w, pc));
    }
    pc = next;
  }
}

std::vector<std::string> trace_names(const Trace& trace) {
  std::vector<std::string> out;
  for (const TraceEntry& entry : trace.entries) out.push_back(entry.what);
  return out;
}

// Matching is by exact text, so "exchange 0x..." entries are found only by their full string.
std::vector<TraceEntry> calls_of(const Trace& trace, const std::string& name) {
  std::vector<TraceEntry> out;
  for (const TraceEntry& entry : trace.entries) {
    if (entry.what == name) out.push_back(entry);
  }
  return out;
}

}  // namespace txu_codegen::testing
