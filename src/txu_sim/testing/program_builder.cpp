// Hand-assembled tile images for the execution tests.
#include "txu_sim/testing/program_builder.hpp"

#include <cassert>

#include "txu_sim/device.hpp"
#include "txu_sim/execution.hpp"

namespace txu_sim::testing {

namespace {

std::uint32_t return_word(std::uint32_t link) { return 0x43000000 | link << 20; }

}  // namespace

ProgramBuilder::ProgramBuilder() {
  // Entry stub: setzi m0, start; branch to m0. The start body follows it directly.
  const std::uint32_t start = image_base + 8;
  word(setzi(0, start));
  word(jump_through(0));
  routine("zelvor_static_start", 10);
  // start_data_ is a word index, not an address: 2 stub words, 1 length word, 5 name words for the
  // 19-character name and 1 return word make it 9.
  start_data_ = static_cast<std::uint32_t>(words_.size());
  for (const std::uint32_t value : {0u, completion_word, 0x50000u, 0x5A000u, 0x5A800u, 0x1234u}) word(value);
  routine("zelvor_static_complete", 10);
  // The word written next sits at here(), so here() + 4 is the address of the zero word that
  // follows it.
  completed_ = here() + 4;
  word(completed_);
  word(0);  // zelvor_static_completed
}

std::uint32_t ProgramBuilder::routine(std::string_view name, std::uint32_t link) {
  // A name seen before returns its first address and lays down nothing, even when `link` differs.
  if (auto found = routines_.find(name); found != routines_.end()) return found->second;
  const std::uint32_t body = here();
  routines_.emplace(std::string(name), body);
  // Body layout: a word carrying the name length in its low bits, the name packed four characters
  // per word with the first character in the lowest byte and zero padding, then the return word;
  // "zelvor_static_start" takes 1 + 5 + 1 = 7 words.
  word(0x0E000000 | static_cast<std::uint32_t>(name.size()));
  for (std::size_t i = 0; i < name.size(); i += 4) {
    std::uint32_t packed = 0;
    for (std::size_t j = 0; j < 4 && i + j < name.size(); ++j)
      packed |= std::uint32_t{static_cast<std::uint8_t>(name[i + j])} << (8 * j);
    word(packed);
  }
  word(return_word(link));
  return body;
}

void ProgramBuilder::begin_program() { program_ = here(); }

void ProgramBuilder::load(std::uint32_t reg, std::uint32_t value) {
  // Values up to 0xFFFFF fit setzi's 20-bit field in one word; larger ones take three words, e.g.
  // 0x12345678 gives setzi(reg, 0x12345), the middle word, then add_immediate of 0x678.
  if (value <= 0xFFFFF) {
    word(setzi(reg, value));
    return;
  }
  word(setzi(reg, value >> 12));
  word(0x4200A00C | reg << 20 | reg << 16);
  word(add_immediate(reg, reg, static_cast<std::int32_t>(value & 0xFFF)));
}

void ProgramBuilder::call(std::uint32_t link, std::uint32_t target) {
  // The word holds target / 4, so the target must be word-aligned and below 0x200000.
  assert(target % 4 == 0 && target < 0x200000);
  word(0x18000000 | link << 20 | target / 4);
}

void ProgramBuilder::call_routine(std::string_view name, std::uint32_t link) {
  auto found = routines_.find(name);
  // routine(name, ...) must have been called before this.
  assert(found != routines_.end() && "lay routine bodies down before the program");
  call(link, found->second);
}

void ProgramBuilder::jump(std::uint32_t target) {
  word(setzi(0, target));
  word(jump_through(0));
}

// The constructor always lays down zelvor_static_complete, so at() finds it.
void ProgramBuilder::complete() { jump(routines_.at("zelvor_static_complete")); }

std::vector<std::uint8_t> ProgramBuilder::bytes() const {
  // Patching a copy keeps bytes() const and repeatable; program_ stays 0 unless begin_program ran,
  // and staging_ replaces the 0x50000 data word written by the constructor.
  std::vector<std::uint32_t> words = words_;
  words[start_data_] = program_;
  words[start_data_ + 2] = staging_;
  std::vector<std::uint8_t> result;
  result.reserve(words.size() * 4);
  for (const std::uint32_t value : words) {
    // Each word goes out little-endian: 0x0E000013 becomes 13 00 00 0E.
    for (int i = 0; i < 4; ++i) result.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  return result;
}

void load(Device& device, const std::map<std::uint32_t, std::vector<std::uint8_t>>& images, const DataWords& data) {
  // Data words are turned into bytes once, outside inspect, and the same bytes are written to
  // every tile.
  std::vector<std::vector<std::uint8_t>> data_bytes;
  for (const auto& [address, words] : data) {
    std::vector<std::uint8_t>& bytes = data_bytes.emplace_back(words.size() * 4);
    for (std::size_t i = 0; i < words.size(); ++i) {
      for (std::size_t b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
    }
  }
  device.inspect([&](State& state) {
    for (const auto& [tile, bytes] : images) {
      state.sram.tile(tile).write(image_base, bytes);
      // Data blocks are written after the image, so a block overlapping the image overwrites it;
      // every tile in `images` receives every block.
      for (std::size_t d = 0; d < data.size(); ++d) state.sram.tile(tile).write(data[d].first, data_bytes[d]);
      // Tiles are appended in ascending tile number because `images` is a std::map.
      state.loader.loaded_tiles.push_back(tile);
    }
  });
}

void start(Device& device) {
  device.inspect([&](State& state) {
    // Both steps run in this order within a single inspect call.
    start_loaded_tiles(state);
    initial_synchronization(state);
  });
}

void load_and_start(Device& device, const std::map<std::uint32_t, std::vector<std::uint8_t>>& images,
                    const DataWords& data) {
  load(device, images, data);
  start(device);
}

}  // namespace txu_sim::testing
