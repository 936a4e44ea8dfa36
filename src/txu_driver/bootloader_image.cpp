// Reading a bootloader image: never more than a tile's memory holds.
#include "txu_driver/bootloader_image.hpp"

#include <sys/stat.h>

#include <fmt/core.h>

#include "zelvor/read_up_to.hpp"

namespace txu_driver {

namespace {

DriverError too_large() {
  return DriverError::Invalid{
      fmt::format("bootloader image larger than the {} bytes of a tile's memory", max_bootloader_image_bytes)};
}

}  // namespace

DriverResult<std::vector<std::uint8_t>> read_bootloader_image(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
      static_cast<std::uint64_t>(status.st_size) > max_bootloader_image_bytes) {
    return std::unexpected(too_large());
  }
  // A file whose size is not known ahead, or that grew, is read one byte past the bound to tell
  // that it is too large.
  std::vector<std::uint8_t> image(max_bootloader_image_bytes + 1);
  auto const got = zelvor::read_up_to(fd, image.data(), image.size());
  if (!got) {
    return std::unexpected(DriverError::Io{.operation = "read bootloader image", .os_error = got.error().value()});
  }
  if (*got > max_bootloader_image_bytes) return std::unexpected(too_large());
  image.resize(*got);
  image.shrink_to_fit();
  return image;
}

}  // namespace txu_driver
