// Autoloader commands: 0x02000000 + n stages the first n bytes of the data port as the
// bootloader; 0x0209C000 + k copies the staged k KiB into the tiles that the control word counts
// ((count - 1) << 9 | 0x13F). Storing 0 into the control register empties the data port.
#include "txu_sim/autoloader.hpp"

#include <algorithm>

#include "txu_sim/device.hpp"

namespace txu_sim {

namespace {

// A control write runs the pending command only when its low nine bits equal these bits; the bits
// from bit 9 up carry the tile count less one.
constexpr std::uint32_t start_bits = 0x13F;
constexpr std::uint32_t stage_command = 0x02000000;
constexpr std::uint32_t copy_command = 0x0209C000;

// Stage: the low 16 bits give a byte length, and bytes are taken from the data words low byte
// first, leaving zeros past the collected data. For example, length 6 with one word 0x44332211
// gives 11 22 33 44 00 00.
void run_command(State& state, std::uint32_t control) {
  AutoloaderState& loader = state.autoloader;
  const std::uint32_t command = loader.command;
  if ((command & 0xFFFF0000U) == stage_command) {
    const std::uint32_t length = command & 0xFFFF;
    loader.bootloader.assign(length, 0);
    for (std::uint32_t i = 0; i < length && i / 4 < loader.data.size(); ++i) {
      loader.bootloader[i] = static_cast<std::uint8_t>(loader.data[i / 4] >> (8 * (i % 4)));
    }
  } else if ((command & 0xFFFFF000U) == copy_command) {
    const std::uint32_t kib = command & 0xFFF;
    loader.bootloader.resize(std::min<std::size_t>(loader.bootloader.size(), std::size_t{kib} * 1024));
    loader.tiles = (control >> 9) + 1;
    state.loader = LoaderState{};
  }
  // Counts every started command, whether recognised or not.
  loader.commands += 1;
}

// A zero clears the data port. When started, the busy bit stays set forever under
// autoloader_stuck, for busy_reads control reads otherwise, or is cleared at once when that count
// is 0.
void control_written(State& state, std::uint32_t offset, std::uint32_t value) {
  if (value == 0) {
    state.autoloader.data.clear();
    return;
  }
  if ((value & 0x1FF) != start_bits) return;
  run_command(state, value);
  if (state.faults.autoloader_stuck) return;
  state.autoloader.busy_reads = state.faults.autoloader_busy_reads;
  if (state.autoloader.busy_reads == 0) state.registers[offset / 4] &= ~autoloader_busy;
}

// Counts down the pending busy reads and returns `stored` as given, without re-reading the
// register it may have just cleared.
std::uint32_t control_read(State& state, std::uint32_t offset, std::uint32_t stored) {
  if (state.autoloader.busy_reads > 0) {
    state.autoloader.busy_reads -= 1;
    if (state.autoloader.busy_reads == 0) state.registers[offset / 4] &= ~autoloader_busy;
  }
  return stored;
}

}  // namespace

void install_autoloader_hooks(Device& device) {
  device.on_write(autoloader_control_register, control_written);
  device.on_read(autoloader_control_register, control_read);
  device.on_write(autoloader_command_register,
                  [](State& state, std::uint32_t, std::uint32_t value) { state.autoloader.command = value; });
  device.on_write(autoloader_data_register,
                  [](State& state, std::uint32_t, std::uint32_t value) { state.autoloader.data.push_back(value); });
}

}  // namespace txu_sim
