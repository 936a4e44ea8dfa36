// Bootloader files and synthetic applications for tests.
#include "txu_driver/testing/applications.hpp"

#include "txu_elf/elf_format.hpp"

namespace txu_driver::testing {

// Builds the ELF file with the writer set to the em_tessel machine and et_exec type and adds each
// segment in the order given. value() turns a failed finish into an exception instead of an error
// result, so a bad segment list stops the test.
std::vector<std::uint8_t> elf_with_segments(std::vector<txu_elf::ProgramHeaderSpec> segments) {
  txu_elf::ObjectWriter writer(txu_elf::elf::em_tessel, txu_elf::elf::et_exec);
  for (txu_elf::ProgramHeaderSpec& segment : segments) writer.add_program_header(std::move(segment));
  return writer.finish().value();
}

// Byte i is (i * 7 + 1) cut to 8 bits. For example, bytes 0, 1 and 2 are 1, 8 and 15, and byte 37
// wraps from 260 to 4.
std::vector<std::uint8_t> bootloader_elf(std::size_t bytes) {
  std::vector<std::uint8_t> data(bytes);
  for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return elf_with_segments({{.virtual_address = 0x4C000, .data = data}});
}

// Each byte is (i * 31 + tile * 17) % 251 + 1, which always falls in 1..251, so a pattern byte is
// never zero. Tiles are shifted by 17 from one another. For example, tile 2 starts 35, 66.
std::vector<std::uint8_t> tile_pattern(std::uint32_t tile, std::size_t bytes) {
  std::vector<std::uint8_t> data(bytes);
  for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>((i * 31 + tile * 17) % 251 + 1);
  return data;
}

// image_bytes is called once per tile. The segment's memory size equals its file size, so nothing
// is zero-filled. The entry address is the segment's first byte.
txu_package::Application synthetic_application(std::size_t tiles, std::size_t (*image_bytes)(std::uint32_t tile)) {
  txu_package::Application application;
  for (std::uint32_t t = 0; t < tiles; ++t) {
    std::vector<std::uint8_t> data = tile_pattern(t, image_bytes(t));
    const auto size = static_cast<std::uint32_t>(data.size());
    application.tiles.push_back(txu_package::TileImage{
        .physical_tile = t,
        .entry_address = 0x4C010,
        .runtime_state_base = 0x58000,
        .segments = {txu_package::Segment{.address = 0x4C010, .memory_size = size, .data = std::move(data)}}});
  }
  // A single host page, with id 0.
  application.host_exchange.pages = {txu_package::HostPage{.id = 0, .size = 4096}};
  return application;
}

}  // namespace txu_driver::testing
