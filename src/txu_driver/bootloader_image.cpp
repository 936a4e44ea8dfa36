// Reading a bootloader image: never more than a tile's memory holds.
#include "txu_driver/bootloader_image.hpp"

#include <fmt/core.h>

#include <utility>
#include <variant>

#include "zelvor/read_file.hpp"

namespace txu_driver {

namespace {

DriverError too_large() {
  return DriverError::Invalid{
      fmt::format("bootloader image larger than the {} bytes of a tile's memory", max_bootloader_image_bytes)};
}

}  // namespace

DriverResult<std::vector<std::uint8_t>> read_bootloader_image(int fd) {
  // The read is bounded by a tile's memory. Every outcome of it is handled by the three returns
  // below.
  auto image = zelvor::read_open_file(fd, max_bootloader_image_bytes);
  if (image) return std::move(*image);
  // Only the too-large case becomes Invalid. Every other read failure becomes Io, carrying the
  // system error number.
  if (std::holds_alternative<zelvor::ReadFileError::TooLarge>(image.error().variant)) {
    return std::unexpected(too_large());
  }
  return std::unexpected(
      DriverError::Io{.operation = "read bootloader image", .os_error = image.error().code().value()});
}

}  // namespace txu_driver
