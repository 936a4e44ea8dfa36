// Fuzz target: an ELF object from untrusted bytes through the reader, the object check and a link
// with a small fixed runtime that calls into the fuzzed object. Every refusal is an error value;
// what the linker accepts lies inside the executable regions it was given.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "txu_elf/linker.hpp"
#include "txu_elf/object_file.hpp"
#include "txu_elf/object_summary.hpp"
#include "txu_elf/object_writer.hpp"

namespace {

using namespace txu_elf;

constexpr std::uint32_t region_start = 0x4C000;
constexpr std::uint32_t region_end = 0x50000;

// The runtime: an entry routine that calls "zelvor_kernel_a", which the fuzzed object may define.
std::vector<std::uint8_t> make_runtime() {
  ObjectWriter writer;
  std::uint32_t const start = writer.add_section({.name = ".text.start",
                                                  .flags = elf::shf_alloc | elf::shf_execinstr,
                                                  .alignment = 4,
                                                  .data = std::vector<std::uint8_t>(16, 0x11)});
  writer.add_symbol({.name = "zelvor_static_start",
                     .binding = elf::stb_global,
                     .type = elf::stt_func,
                     .section = static_cast<std::uint16_t>(start)});
  std::uint32_t const kernel = writer.add_symbol({.name = "zelvor_kernel_a", .binding = elf::stb_global});
  writer.add_relocation(start, {.offset = 4, .type = 4, .symbol = kernel, .addend = 0});
  return writer.finish().value();
}

void walk(const ObjectFile& file) {
  for (std::uint32_t i = 0; i < file.section_count(); ++i) {
    (void)file.section_name(i);
    (void)file.section_data(i);
    for (const RelocationTable& table : file.relocations(i)) {
      for (std::size_t k = 0; k < table.size(); ++k) (void)table[k];
    }
  }
  for (const ProgramHeader& header : file.program_headers()) (void)file.segment_data(header);
  for (std::uint32_t i = 0; i < file.symbol_count(); ++i) {
    auto const symbol = file.symbol(i);
    if (symbol) (void)file.symbol_name(*symbol);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_silence_logging();
  static const std::vector<std::uint8_t> runtime = make_runtime();
  std::vector<std::uint8_t> const object(data, data + size);

  auto const file = ObjectFile::parse(object);
  if (file) walk(*file);
  (void)inspect_object(object);

  std::vector<std::vector<std::uint8_t>> const objects = {runtime, object};
  LinkOptions const options{.executable_regions = {{region_start, region_end}},
                            .entry_symbol = "zelvor_static_start",
                            .root_symbols = {},
                            .fixed_symbols = {},
                            .relocation_base = region_start};
  auto const image = link(objects, options);
  if (image) {
    for (const LinkedSegment& segment : image->segments) {
      FUZZ_CHECK(segment.image_offset <= image->bytes.size());
      FUZZ_CHECK(segment.length <= image->bytes.size() - segment.image_offset);
      FUZZ_CHECK(segment.address >= region_start);
      FUZZ_CHECK(std::uint64_t{segment.address} + segment.length <= region_end);
    }
  }
  return 0;
}
