// The application loader: has the autoloader copy the bootloader into every used tile, streams
// the tile images to the running bootloaders through one pinned host buffer, 64 tiles per batch,
// sends the execute sentinel and waits for the application's initial synchronization.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "txu_driver/device.hpp"
#include "txu_driver/error.hpp"
#include "txu_package/application.hpp"

namespace txu_driver {

namespace loader {
inline constexpr std::uint32_t bootloader_address = 0x4C000;
inline constexpr std::size_t bootloader_max_bytes = 4096;
inline constexpr std::uint32_t secondary_loader_address = 0x4C010;
inline constexpr std::size_t frame_bytes = 1024;
inline constexpr std::size_t frame_payload_bytes = 992;
inline constexpr std::uint32_t last_frame_flag = 0x08000000;
inline constexpr std::size_t batch_tiles = 64;
inline constexpr std::size_t max_tiles = 2048;
inline constexpr std::size_t transport_bytes = 0x2842000;
inline constexpr std::size_t frames_offset = 4096;
inline constexpr std::size_t min_image_bytes = 16692;
inline constexpr std::size_t max_frames = 643;
}  // namespace loader

class Loader {
 public:
  // Keeps the file bytes of the bootloader's load segment at 0x4C000, zero-padded to a multiple
  // of 1024.
  static DriverResult<Loader> create(const Device& device, std::span<const std::uint8_t> bootloader_elf);

  // Loads every tile image of `application` and waits for its initial synchronization, signalled
  // with `final_mark` (the number of batches when 0).
  DriverResult<> load(const txu_package::Application& application, std::uint32_t final_mark) const;

  std::span<const std::uint8_t> bootloader() const { return bootloader_; }

 private:
  Loader(const Device& device, std::vector<std::uint8_t> bootloader)
      : device_(&device), bootloader_(std::move(bootloader)) {}

  const Device* device_;
  std::vector<std::uint8_t> bootloader_;
};

// The 1024-byte frames of one tile image, back to back.
DriverResult<std::vector<std::uint8_t>> frame_tile(std::uint32_t physical_tile, std::span<const std::uint8_t> image);

}  // namespace txu_driver
