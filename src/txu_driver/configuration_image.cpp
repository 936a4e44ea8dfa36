// Reading a captured configuration image: the header is checked before the records are read.
#include "txu_driver/configuration_image.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/core.h>

#include "zelvor/little_endian.hpp"
#include "zelvor/read_up_to.hpp"

namespace txu_driver {

namespace {

constexpr const char* read_operation = "read configuration image";

DriverError bad_size() { return DriverError::Invalid{"bad configuration image size"}; }

}  // namespace

DriverResult<std::vector<std::uint8_t>> read_configuration_image(int fd) {
  std::vector<std::uint8_t> image(configuration_header_bytes);
  auto got = zelvor::read_up_to(fd, image.data(), image.size());
  if (!got) return std::unexpected(DriverError::Io{.operation = read_operation, .os_error = got.error().value()});
  if (*got < configuration_header_bytes ||
      !std::equal(configuration_magic.begin(), configuration_magic.end(), image.begin())) {
    return std::unexpected(DriverError::Invalid{"bad configuration image"});
  }
  std::uint32_t const count = zelvor::little_endian::load_u32(image, 8);
  if (count > max_configuration_records) {
    return std::unexpected(
        DriverError::Invalid{fmt::format("configuration image of {} register writes, more than the {} of any capture",
                                         count, max_configuration_records)});
  }
  std::uint64_t const size = configuration_header_bytes + configuration_record_bytes * count;
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) != size) {
    return std::unexpected(bad_size());
  }

  // A stream of unknown length must end right after the announced records: one byte more is read
  // to see that it does.
  image.resize(size + 1);
  got = zelvor::read_up_to(fd, image.data() + configuration_header_bytes, size + 1 - configuration_header_bytes);
  if (!got) return std::unexpected(DriverError::Io{.operation = read_operation, .os_error = got.error().value()});
  if (configuration_header_bytes + *got != size) return std::unexpected(bad_size());
  image.resize(size);
  return image;
}

}  // namespace txu_driver
