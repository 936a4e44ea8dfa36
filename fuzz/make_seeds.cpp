// Writes the seed inputs of the fuzz targets into `<corpus>/<target>/seed-*`: packages, objects,
// configuration images, exchange words and command texts of the kinds the tests build. Run once
// as `fuzz_make_seeds fuzz/corpus`; the fuzzer grows the corpora from there.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "txu_elf/object_writer.hpp"
#include "txu_package/application.hpp"
#include "txu_package/testing/fixtures.hpp"
#include "zelvor/little_endian.hpp"
#include "zelvor/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The corpus root from the command line. main sets it before any seed function runs, and every
// write_seed builds its path from it.
fs::path corpus;

// Creates `<corpus>/<target>` when needed and writes the bytes to `seed-<name>`, replacing any
// earlier seed of that name, so running the tool again refreshes the seeds in place.
void write_seed(std::string_view target, std::string_view name, const Bytes& bytes) {
  fs::create_directories(corpus / target);
  std::ofstream(corpus / target / ("seed-" + std::string(name)), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Text seeds are stored as their raw bytes with no terminator added. NUL characters inside the
// view are kept, which the NUL-separated command-line seeds depend on.
void write_seed(std::string_view target, std::string_view name, std::string_view text) {
  write_seed(target, name, Bytes(text.begin(), text.end()));
}

// Serialises a package through an in-memory file. The writer gets a duplicate descriptor wrapped
// in a UniqueFd, so `fd` stays open to read the contents back afterwards. A failed write prints
// the error and aborts the tool.
Bytes package_bytes(const txu_package::Application& application) {
  int const fd = ::memfd_create("seed", MFD_CLOEXEC);
  if (auto written = application.write(zelvor::UniqueFd(::dup(fd))); !written) {
    std::fprintf(stderr, "seed package: %s\n", written.error().message().c_str());
    std::abort();
  }
  // `fd` is a raw int rather than a UniqueFd, so after its contents are read it is closed by hand
  // on the next line.
  std::string const text = txu_package::testing::file_contents(fd);
  ::close(fd);
  return Bytes(text.begin(), text.end());
}

void package_seeds() {
  using namespace txu_package;
  // Two fixtures give the package reader a small package and a fully populated one.
  write_seed("package", "minimal", package_bytes(testing::minimal_application()));
  write_seed("package", "full", package_bytes(testing::full_application()));

  // A profiled run: "data" output bytes, then one 32-bit reading pair per step of each tile.
  Application profiled = testing::minimal_application();
  // Adds physical tile 1 with no segments. The output slices and profile plans below name it
  // alongside tile 3.
  profiled.tiles.push_back(
      TileImage{.physical_tile = 1, .entry_address = 0, .reserved = 0, .runtime_state_base = 0, .segments = {}});
  // Each output is split across tiles 3 and 1. The `profile.cycles` slices lie at the same address
  // on both tiles and cover offsets 0 to 12 and 12 to 20 of that binding, 20 bytes in all.
  profiled.outputs = {
      Binding{.name = "data",
              .element_type = "f32",
              .shape = {64},
              .slices = {RegionSlice{.tile = 3, .address = 0x60000, .offset = 128, .size = 128},
                         RegionSlice{.tile = 1, .address = 0x60000, .offset = 0, .size = 128}}},
      Binding{.name = "profile.cycles",
              .element_type = "u32",
              .shape = {},
              .slices = {RegionSlice{.tile = 3, .address = 0x586E0, .offset = 0, .size = 12},
                         RegionSlice{.tile = 1, .address = 0x586E0, .offset = 12, .size = 8}}},
  };
  // A work step. The copy `second` differs only in its index 1, so tile 3 plans two steps and tile
  // 1 plans one, three steps in all.
  ProfileStep step;
  step.kind = ProfileStepKind::Work;
  step.kind_name = "gemm";
  ProfileStep second = step;
  second.index = 1;
  profiled.profile_tiles = {TileProfilePlan{.tile = 3, .steps = {step, second}},
                            TileProfilePlan{.tile = 1, .steps = {step}}};
  // A 0x40-byte region at 0x4C000 on tile 3, so the package fuzz target's symbol lookups over
  // debug regions start from a populated range.
  profiled.debug_regions = {DebugRegion{.name = "main", .tile = 3, .start = 0x4C000, .size = 0x40}};
  Bytes bytes = package_bytes(profiled);
  // Appends output bytes after the package message: 256 / 4 + 5 = 69 little-endian words (276
  // bytes) with values 0, 100, 200 and so on. The package fuzz target passes the bytes after the
  // message to the profile report.
  for (std::uint32_t i = 0; i < 256 / 4 + 5; ++i) zelvor::little_endian::append(bytes, 100 * i);
  write_seed("package", "profiled", bytes);
}

void elf_seeds() {
  using namespace txu_elf;
  // A relocatable kernel object with code, read-only data, a section symbol, a defined function, a
  // symbol with no section and an absolute symbol. This gives the reader, the object check and the
  // link varied symbols and relocations.
  ObjectWriter kernel;
  // 24 bytes of code. The three relocations below patch offsets 0, 8 and 12 of it.
  std::uint32_t const text = kernel.add_section({.name = ".text.zelvor_kernel_a",
                                                 .flags = elf::shf_alloc | elf::shf_execinstr,
                                                 .alignment = 4,
                                                 .data = Bytes(24, 0x11)});
  std::uint32_t const data =
      kernel.add_section({.name = ".rodata.table", .flags = elf::shf_alloc, .alignment = 8, .data = Bytes(16, 0x5A)});
  // A local section symbol for `.rodata.table`, which the first two relocations target.
  std::uint32_t const table = kernel.add_symbol(
      {.name = "", .binding = elf::stb_local, .type = elf::stt_section, .section = static_cast<std::uint16_t>(data)});
  // zelvor_kernel_a is the name the elf fuzz target's runtime relocates against, so linking this
  // seed gives that reference a definition.
  kernel.add_symbol({.name = "zelvor_kernel_a",
                     .binding = elf::stb_global,
                     .type = elf::stt_func,
                     .section = static_cast<std::uint16_t>(text)});
  // Declared without a section, in the same way the fuzz runtime declares zelvor_kernel_a. The
  // third relocation refers to it.
  std::uint32_t const helper = kernel.add_symbol({.name = "zelvor_helper", .binding = elf::stb_global});
  // Three relocations with different type numbers: two against the table section, the first with
  // addend 4, and one against the helper.
  kernel.add_relocation(text, {.offset = 0, .type = 4, .symbol = table, .addend = 4});
  kernel.add_relocation(text, {.offset = 8, .type = 2, .symbol = table});
  kernel.add_relocation(text, {.offset = 12, .type = 6, .symbol = helper, .addend = 0});
  // An absolute symbol: its value 0x1234 is tied to no section.
  kernel.add_symbol(
      {.name = "zelvor_helper_value", .value = 0x1234, .binding = elf::stb_global, .section = elf::shn_abs});
  write_seed("elf", "kernel", kernel.finish().value());

  // One object per compression scheme, each with 64 bytes of code under the kernel's name. Each
  // seed is named after its scheme.
  for (Compression const compression : {Compression::Zlib, Compression::Zstd}) {
    ObjectWriter packed;
    std::uint32_t const section = packed.add_section({.name = ".text.zelvor_kernel_a",
                                                      .flags = elf::shf_alloc | elf::shf_execinstr,
                                                      .alignment = 4,
                                                      .data = Bytes(64, 0x22),
                                                      .compression = compression});
    packed.add_symbol({.name = "zelvor_kernel_a",
                       .binding = elf::stb_global,
                       .type = elf::stt_func,
                       .section = static_cast<std::uint16_t>(section)});
    write_seed("elf", compression == Compression::Zlib ? "zlib" : "zstd", packed.finish().value());
  }

  // An executable-type object with one program header at 0x4C000, the start of the elf fuzz
  // target's executable region. It also has a 64-byte NOBITS section and an entry point, so
  // program-header and segment reading get seeds too.
  ObjectWriter executable(elf::em_tessel, elf::et_exec);
  executable.add_program_header({.virtual_address = 0x4C000, .physical_address = 0x4C000, .data = Bytes(32, 0x33)});
  executable.add_section({.name = ".bss", .type = elf::sht_nobits, .flags = elf::shf_alloc, .nobits_size = 64});
  executable.set_entry(0x4C000);
  write_seed("elf", "executable", executable.finish().value());
}

void configuration_seeds() {
  // Lays out an image: an eight-byte fixed header, a 32-bit little-endian record count, then each
  // record as offset and value words. For example, two records give 8 + 4 + 2 × 8 = 28 bytes.
  auto image = [](std::vector<std::pair<std::uint32_t, std::uint32_t>> records) {
    Bytes bytes = {'T', 'X', 'U', 'C', 'F', 'G', '1', 0};
    zelvor::little_endian::append(bytes, static_cast<std::uint32_t>(records.size()));
    for (auto [offset, value] : records) {
      zelvor::little_endian::append(bytes, offset);
      zelvor::little_endian::append(bytes, value);
    }
    return bytes;
  };
  write_seed("configuration", "empty", image({}));
  // Records in no particular order, with offset 0x100 given twice and offsets up to 0x7FFFC.
  write_seed("configuration", "records", image({{0x100, 1}, {0x302C, 0x1234}, {0x7FFFC, 2}, {0x3030, 0}, {0x100, 3}}));
  // Differs from `records` by carrying offset 0x80000, 4 above the highest offset used there.
  write_seed("configuration", "bad-offset", image({{0x7FFFC, 9}, {0x3030, 1}, {0x80000, 1}, {0x200, 4}}));
}

void exchange_seeds() {
  // Lays out bytes as the exchange fuzz target reads them: a flag byte whose bit 0 says a base
  // follows, the optional 32-bit base, then the words, all little-endian.
  auto words = [](bool with_base, std::uint32_t base, std::vector<std::uint32_t> list) {
    Bytes bytes = {static_cast<std::uint8_t>(with_base ? 1 : 0)};
    if (with_base) zelvor::little_endian::append(bytes, base);
    for (std::uint32_t const word : list) zelvor::little_endian::append(bytes, word);
    return bytes;
  };
  // With base 0x4C000, so the decoded instructions carry addresses. The `kinds` seed has no base,
  // so its instructions have none.
  write_seed("exchange", "program", words(true, 0x4C000, {0x41800003, 0x641C0000, 0xF8E00801, 0x19012345, 0x43A00000}));
  write_seed("exchange", "kinds",
             words(false, 0,
                   {0x40A00000, 0x40A7FFFF, 0x64000000, 0x67FFFFFF, 0x60000000, 0x63FFFFFF, 0x70100000, 0x701C0000,
                    0x7077FFFF, 0x7FFFFFFF, 0x78000000, 0x77EFC000, 0x70003FFB, 0x80000000, 0xEFFFFFFF, 0x41800003,
                    0x418000FF, 0x41800100, 0x43A00000}));
}

// Command lines are seeded as NUL-separated argument lists. The `sv` literals keep the embedded
// NULs, where a plain C string would end at the first one.
void command_line_seeds() {
  using namespace std::string_view_literals;
  write_seed("command_line", "required", "--configuration\0device.cfg\0--sdk\0/opt/sdk"sv);
  // In `\0004:2x1x1...` the octal escape takes at most three digits, so `\000` is the separator
  // and `4` begins the next argument.
  write_seed("command_line", "options",
             "--configuration=c\0--sdk=s\0--device=sim:0\0--no-profile\0--exchange-replay-phase=5\0"
             "--exchange-replay-tiles=7,9\0--inspect-exchanges\0--inspect-exchange-tile=10\0--tiles=13\0"
             "--workload=siglip-mlp-benchmark\0--mlp-batch=15\0--attention-strategy=materialized\0"
             "--exchange-seed=18446744073709551615\0--exchange-pattern=wide\0--diagnostic-atol=0.5\0"
             "--gemm-plan-constraint\0004:2x1x1:1x1:8:interleaved:swapped:streamed:match-remote"sv);
  write_seed("command_line", "help", "--help"sv);
  write_seed("command_line", "constraint", "3:4x8x2:4x8:64:standard:normal:complete:direct"sv);
  write_seed("command_line", "dot-env",
             "# settings\nexport QUARN_SDK_ENABLED=\"/opt/sdk\"\nA='x' # note\nB=plain value #c\nC=\"a\\tb\\n\"\n"sv);
}

}  // namespace

// Wrong usage exits with status 2. Otherwise every seed family is written under the one corpus
// folder.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds <corpus folder>\n");
    return 2;
  }
  // Must be set before the seed functions run, since each of them builds its paths from it.
  corpus = argv[1];
  package_seeds();
  elf_seeds();
  configuration_seeds();
  exchange_seeds();
  command_line_seeds();
  return 0;
}
