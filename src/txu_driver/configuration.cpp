// Replay of a captured device configuration: the "TXUCFG1" header, a 32-bit record count and
// that many (register offset, value) records, all little-endian.
#include <cstring>

#include <fmt/core.h>

#include "txu_driver/configuration_image.hpp"
#include "txu_driver/device.hpp"
#include "txu_driver/registers.hpp"
#include "txu_driver/validation.hpp"
#include "zelvor/little_endian.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"

namespace txu_driver {

namespace {

using zelvor::little_endian::load_u32;

}  // namespace

DriverResult<> Device::replay_configuration(std::span<const std::uint8_t> image) const {
  if (image.size() < configuration_header_bytes ||
      std::memcmp(image.data(), configuration_magic.data(), configuration_magic.size()) != 0) {
    return std::unexpected(DriverError::Invalid{"bad configuration image"});
  }
  const std::uint32_t count = load_u32(image, 8);
  zelvor::log::event(zelvor::log::Level::Info, "txu_driver", "replaying device configuration",
                     {{"register_writes", count}});
  if (image.size() != configuration_header_bytes + configuration_record_bytes * count) {
    return std::unexpected(DriverError::Invalid{"bad configuration image size"});
  }

  std::uint64_t skipped = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = configuration_header_bytes + configuration_record_bytes * i;
    const std::uint32_t offset = load_u32(image, at);
    const std::uint32_t value = load_u32(image, at + 4);
    // The capture recorded the mark handshakes of the session it came from; replaying them
    // would hand the device marks nobody waits for.
    if (offset == registers::loader_mark || offset == registers::exchange_mark) {
      skipped += 1;
      continue;
    }
    ZELVOR_TRY(check_register_offset(offset));
    io_->write32(offset, value);
    // The read makes each write reach the device before the next.
    static_cast<void>(io_->read32(registers::control));
  }

  for (const std::uint32_t mark : {registers::loader_mark, registers::exchange_mark}) {
    io_->write32(mark, 0);
    const std::uint32_t observed = io_->read32(mark) & 0xFFFF;
    if (observed != 0) {
      return std::unexpected(
          DriverError::Invalid{fmt::format("HSP register 0x{:x} did not clear: observed {}", mark, observed)});
    }
  }
  zelvor::log::event(zelvor::log::Level::Debug, "txu_driver", "discarded captured HSP protocol writes",
                     {{"skipped_host_sync_writes", skipped}});
  return {};
}

}  // namespace txu_driver
