// Test helper: hand-assembles a tile image from 0x4C010 as the package build lays it out: the
// entry stub, the routine bodies of the stand-in SDK (trap word, name, return word, data words)
// and the supervisor program, in the words of the tile code emitter.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace txu_sim {
class Device;
}

namespace txu_sim::testing {

inline constexpr std::uint32_t completion_word = 0x58000;
inline constexpr std::uint32_t image_base = 0x4C010;

class ProgramBuilder {
 public:
  ProgramBuilder();

  // The body of routine `name` returning through `link`, laid down on first use.
  std::uint32_t routine(std::string_view name, std::uint32_t link);
  // Starts the program: code from here on is what zelvor_static_start jumps to.
  void begin_program();

  std::uint32_t here() const { return image_base + 4 * static_cast<std::uint32_t>(words_.size()); }
  void word(std::uint32_t value) { words_.push_back(value); }
  // Loads any 32-bit constant (setzi, then shift and add for values above 0xFFFFF).
  void load(std::uint32_t reg, std::uint32_t value);
  void call(std::uint32_t link, std::uint32_t target);
  void call_routine(std::string_view name, std::uint32_t link);
  // Jumps through r0 to the address (setzi r0 then 0x43000000).
  void jump(std::uint32_t target);
  // Jumps to zelvor_static_complete.
  void complete();

  std::uint32_t completed_address() const { return completed_; }
  // The host staging address among the start routine's data words (0x50000 unless set).
  void set_host_staging(std::uint32_t address) { staging_ = address; }
  // The image bytes from 0x4C010, with the start routine's program word filled in.
  std::vector<std::uint8_t> bytes() const;

 private:
  std::vector<std::uint32_t> words_;
  std::map<std::string, std::uint32_t, std::less<>> routines_;
  std::uint32_t start_data_ = 0;  // word index of the start routine's first data word
  std::uint32_t program_ = 0;
  std::uint32_t completed_ = 0;
  std::uint32_t staging_ = 0x50000;
};

// Writes each image at 0x4C010 of its tile, marks the tiles loaded, sends the execute sentinel's
// start and the initial synchronization, as the loader's marks would.
// `data` holds words written to every tile before it starts.
using DataWords = std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>;
void load_and_start(Device& device, const std::map<std::uint32_t, std::vector<std::uint8_t>>& images,
                    const DataWords& data = {});
// The two halves of load_and_start: writing the images and data, and starting the tiles.
void load(Device& device, const std::map<std::uint32_t, std::vector<std::uint8_t>>& images, const DataWords& data = {});
void start(Device& device);

// Instruction words of the emitter's vocabulary.
constexpr std::uint32_t setzi(std::uint32_t reg, std::uint32_t value) {
  return 0x19000000 | reg << 20 | (value & 0xFFFFF);
}
constexpr std::uint32_t add_immediate(std::uint32_t a, std::uint32_t b, std::int32_t value) {
  return 0x22000000 | a << 20 | b << 16 | (static_cast<std::uint32_t>(value) & 0xFFFF);
}
constexpr std::uint32_t ld32(std::uint32_t reg, std::uint32_t k) { return 0x01B0F000 | reg << 16 | k; }
constexpr std::uint32_t st32(std::uint32_t k) { return 0x4FB0F000 | k; }
constexpr std::uint32_t brz(std::uint32_t target) { return 0x13000000 | target / 4; }
constexpr std::uint32_t jump_through(std::uint32_t reg) { return 0x43000000 | reg << 20; }

}  // namespace txu_sim::testing
