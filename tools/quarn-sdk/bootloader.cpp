// The generated bootloader image.
#include "bootloader.hpp"

#include <cassert>
#include <string_view>

#include "assembler.hpp"
#include "txu_elf/object_writer.hpp"

namespace quarn_sdk {

// Builds the same body that .routine emits with link register 10, as an executable whose section,
// symbol, loadable segment and entry point all sit at bootloader_address. The 21-byte name gives 4
// + 21 = 25 bytes, padded to 28, plus the return word: 32 bytes in all.
std::expected<std::vector<std::uint8_t>, std::string> bootloader_image() {
  constexpr std::string_view name = "quarn_tile_bootloader";
  std::vector<std::uint8_t> body;
  auto const put = [&](std::uint32_t word) {
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
  };
  put(trap_word + static_cast<std::uint32_t>(name.size()));
  body.insert(body.end(), name.begin(), name.end());
  body.resize((body.size() + 3) / 4 * 4, 0);
  put(return_word(10));
  // The body is fixed, so this only guards changes to the name; it is compiled out under NDEBUG.
  assert(body.size() <= bootloader_limit);

  txu_elf::ObjectWriter writer(txu_elf::elf::em_tessel, txu_elf::elf::et_exec);
  std::uint32_t const text = writer.add_section({.name = ".text",
                                                 .flags = txu_elf::elf::shf_alloc | txu_elf::elf::shf_execinstr,
                                                 .address = bootloader_address,
                                                 .alignment = 4,
                                                 .data = body});
  writer.add_symbol({.name = std::string(name),
                     .value = bootloader_address,
                     .size = static_cast<std::uint32_t>(body.size()),
                     .type = txu_elf::elf::stt_func,
                     .section = static_cast<std::uint16_t>(text)});
  writer.add_program_header(
      {.virtual_address = bootloader_address, .physical_address = bootloader_address, .data = body, .alignment = 4});
  writer.set_entry(bootloader_address);
  auto bytes = writer.finish();
  // The writer's error keeps only its message as the string error.
  if (!bytes) return std::unexpected(bytes.error().message());
  return std::move(*bytes);
}

}  // namespace quarn_sdk
