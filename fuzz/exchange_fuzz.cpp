// Fuzz target: arbitrary exchange instruction words through the decoder and both listings. The
// first input byte chooses whether the words have a tile base address (then the next four bytes);
// the rest are the words, little-endian.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "txu_exchange/diagnostic/decoder.hpp"
#include "zelvor/little_endian.hpp"

namespace {

std::size_t line_count(const std::string& text) { return static_cast<std::size_t>(std::ranges::count(text, '\n')); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_silence_logging();
  std::span<const std::uint8_t> bytes(data, size);
  if (bytes.empty()) return 0;
  bool const with_base = (bytes[0] & 1) != 0;
  bytes = bytes.subspan(1);
  std::optional<std::uint32_t> base;
  if (with_base) {
    if (bytes.size() < 4) return 0;
    base = zelvor::little_endian::load_u32(bytes);
    bytes = bytes.subspan(4);
  }
  std::vector<std::uint32_t> words;
  for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) words.push_back(zelvor::little_endian::load_u32(bytes, at));

  auto const decoded = txu_exchange::diagnostic::diagnose_plan_program(words, base);
  if (!decoded) return 0;

  // Instructions cover the words in order, one or two words each, back to back in time from 0.
  FUZZ_CHECK(decoded->word_count == words.size());
  const auto& instructions = decoded->instructions;
  std::uint32_t cycle = 0;
  for (std::size_t i = 0; i < instructions.size(); ++i) {
    const auto& instruction = instructions[i];
    FUZZ_CHECK(instruction.start_cycle == cycle);
    FUZZ_CHECK(instruction.end_cycle >= instruction.start_cycle);
    std::uint64_t const next = i + 1 < instructions.size() ? instructions[i + 1].word_index : words.size();
    FUZZ_CHECK(next == std::uint64_t{instruction.word_index} + 1 || next == std::uint64_t{instruction.word_index} + 2);
    FUZZ_CHECK(instruction.address.has_value() == base.has_value());
    if (base) FUZZ_CHECK(*instruction.address == *base + 4 * instruction.word_index);
    cycle = instruction.end_cycle;
  }
  FUZZ_CHECK(instructions.empty() ? words.empty() : instructions.front().word_index == 0);
  FUZZ_CHECK(decoded->horizon == cycle);

  // One listing line per instruction; around an address, at most 2 x radius + 1 lines.
  FUZZ_CHECK(line_count(decoded->render()) == decoded->instructions.size());
  std::vector<std::uint32_t> addresses = {0, 0xFFFFFFFFu};
  if (base) {
    addresses.push_back(*base);
    addresses.push_back(*base + 4 * static_cast<std::uint32_t>(words.size() / 2));
  }
  // Listings cost most of an input's time: the whole program is listed around one address only.
  for (std::size_t a = 0; a < addresses.size(); ++a) {
    std::uint32_t const address = addresses[a];
    std::vector<std::size_t> radii = {0, 3};
    if (a + 1 == addresses.size()) radii.push_back(decoded->instructions.size() + 5);
    for (std::size_t const radius : radii) {
      std::string const around = decoded->render_around_address(address, radius);
      std::size_t const lines = line_count(around);
      FUZZ_CHECK(lines <= std::min(decoded->instructions.size(), 2 * radius + 1));
      FUZZ_CHECK(decoded->instructions.empty() == (lines == 0));
      std::size_t focus_lines = around.starts_with("> ") ? 1 : 0;
      for (std::size_t at = around.find("\n> "); at != std::string::npos; at = around.find("\n> ", at + 1))
        ++focus_lines;
      FUZZ_CHECK(focus_lines == (decoded->instructions.empty() ? 0 : 1));
    }
  }
  return 0;
}
