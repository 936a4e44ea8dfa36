// The hardware autoloader: copies the bootloader into every used tile with two commands.
#include <fmt/core.h>

#include "txu_driver/device.hpp"
#include "txu_driver/registers.hpp"
#include "zelvor/try.hpp"

namespace txu_driver {

namespace {

// Upper bound for each call of wait_autoloader, measured on the device's clock. The staging wait
// and the copy wait each get their own 2 s.
constexpr std::chrono::seconds autoloader_limit(2);
constexpr std::chrono::microseconds poll_interval(100);
constexpr std::uint32_t stage_command = 0x02000000;
constexpr std::uint32_t stage_control = 0x0010013F;
constexpr std::uint32_t copy_command = 0x0209C000;
constexpr std::uint32_t copy_control_low = 0x13F;

}  // namespace

// The checks allow only 1024, 2048, 3072 or 4096 bytes. So the data loop writes 256 to 1024 words,
// and length / 1024 below is 1 to 4.
DriverResult<> Device::initialize_tile_memory(std::uint64_t tile_count,
                                              std::span<const std::uint8_t> bootloader) const {
  if (tile_count < 1 || tile_count > 2048 || bootloader.size() % 1024 != 0 || bootloader.size() < 1024 ||
      bootloader.size() > 4096) {
    return std::unexpected(DriverError::Invalid{"invalid autoloader memory initialization"});
  }
  using namespace registers;
  ZELVOR_TRY(write_config(autoloader_control, 0));
  for (std::size_t word = 0; word < bootloader.size() / 4; ++word) {
    const std::size_t at = word * 4;
    // The four bytes are packed little-endian: bytes 0x01, 0x02, 0x03, 0x04 become the word
    // 0x04030201.
    const std::uint32_t value = std::uint32_t{bootloader[at]} | std::uint32_t{bootloader[at + 1]} << 8 |
                                std::uint32_t{bootloader[at + 2]} << 16 | std::uint32_t{bootloader[at + 3]} << 24;
    ZELVOR_TRY(write_config(autoloader_data, value));
    // Every 32 words the control register is read so that the stores reach the port in order.
    if ((word + 1) % 32 == 0) {
      ZELVOR_TRY(read_config(autoloader_control));
    }
  }
  const auto length = static_cast<std::uint32_t>(bootloader.size());
  // The byte length is added to the staging command. For example, a 2048-byte bootloader gives
  // 0x02000000 + 0x800 = 0x02000800.
  ZELVOR_TRY(write_config(autoloader_command, stage_command + length));
  ZELVOR_TRY(write_config(autoloader_control, stage_control));
  // The copy command is sent only after staging has finished. A timeout or a failed read here
  // returns before the copy starts.
  ZELVOR_TRY(wait_autoloader());
  // This time the length is added in units of 1024 bytes: 4096 bytes adds 4.
  ZELVOR_TRY(write_config(autoloader_command, copy_command + length / 1024));
  // The tile count less one is shifted above the low bits. For example, 4 tiles give (3 << 9) +
  // 0x13F = 0x73F, and 2048 tiles give 0xFFE00 + 0x13F = 0xFFF3F, which fits in 32 bits.
  const auto copy_control = static_cast<std::uint32_t>(((tile_count - 1) << 9) + copy_control_low);
  ZELVOR_TRY(write_config(autoloader_control, copy_control));
  return wait_autoloader();
}

DriverResult<> Device::wait_autoloader() const {
  // deadline_after saturates, so a clock near its maximum cannot wrap the deadline into the past.
  const std::chrono::nanoseconds deadline = deadline_after(clock_->now(), autoloader_limit);
  while (true) {
    // A failed register read ends the wait and returns that error.
    ZELVOR_TRY_ASSIGN(auto value, read_config(registers::autoloader_control));
    if ((value & registers::autoloader_busy) == 0) return {};
    // The busy bit is tested before the deadline. A read taken after the last sleep that finds the
    // bit clear therefore still succeeds.
    if (clock_->now() >= deadline) return std::unexpected(DriverError::Timeout{"hardware autoloader"});
    clock_->sleep_for(poll_interval);
  }
}

}  // namespace txu_driver
