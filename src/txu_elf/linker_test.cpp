/*
 * Tests link() end to end by building relocatable objects with ObjectWriter and linking them under
 * tile_options' two regions and relocation base. The checks cover reachability, first-fit
 * placement, segments, symbol tables, patched bytes, debug events and exact error messages.
 * Table-driven cases trace layouts and relocation encodings byte by byte. A seeded fuzz loop links
 * corrupted objects. The last tests call apply_relocation and placement() directly.
 */
#include "txu_elf/linker.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <random>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "txu_elf/object_writer.hpp"
#include "txu_elf/relocation.hpp"
#include "zelvor/log.hpp"

namespace txu_elf {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

using Objects = std::vector<std::vector<std::uint8_t>>;

// With SHF_ALLOC set, sections built with these flags are placeable.
constexpr std::uint32_t code_flags = elf::shf_alloc | elf::shf_execinstr;
// Region A starts 0x18 above the 0x4C000 relocation base and ends at 0x50000. Region B runs from
// 0x5C000 to 0x80000.
constexpr std::uint32_t region_a_start = 0x4C018;
constexpr std::uint32_t region_b_start = 0x5C000;

// An allocated executable section of `size` bytes, all equal to `fill`, so the placed bytes can be
// recognised in the image.
SectionSpec code(std::string name, std::size_t size, std::uint32_t alignment = 4, std::uint8_t fill = 0xC3) {
  return SectionSpec{.name = std::move(name),
                     .flags = code_flags,
                     .alignment = alignment,
                     .data = std::vector<std::uint8_t>(size, fill)};
}

// Narrows a section index to the 16-bit field that SymbolSpec holds.
std::uint16_t index16(std::uint32_t section) { return static_cast<std::uint16_t>(section); }

// Uses SymbolSpec's default binding. The duplicate-name cases below show that this binding acts as
// global.
SymbolSpec function(std::string name, std::uint32_t section, std::uint32_t value = 0) {
  return SymbolSpec{.name = std::move(name), .value = value, .type = elf::stt_func, .section = index16(section)};
}

SymbolSpec local(std::string name, std::uint32_t section, std::uint32_t value = 0) {
  return SymbolSpec{.name = std::move(name),
                    .value = value,
                    .binding = elf::stb_local,
                    .type = elf::stt_func,
                    .section = index16(section)};
}

// Only a name, with no section, which makes the symbol an undefined reference.
SymbolSpec undefined(std::string name) { return SymbolSpec{.name = std::move(name)}; }

// A symbol in SHN_ABS whose value is used as an address. Its binding can be switched to local.
SymbolSpec absolute(std::string name, std::uint32_t value, std::uint8_t binding = elf::stb_global) {
  return SymbolSpec{.name = std::move(name), .value = value, .binding = binding, .section = elf::shn_abs};
}

// Fixed symbols only take part in resolution, and the extra roots are added after the entry.
LinkOptions tile_options(std::vector<std::string> roots = {}, std::map<std::string, std::uint32_t> fixed = {}) {
  return LinkOptions{.executable_regions = {{region_a_start, 0x50000}, {region_b_start, 0x80000}},
                     .entry_symbol = "zelvor_static_start",
                     .root_symbols = std::move(roots),
                     .fixed_symbols = std::move(fixed),
                     .relocation_base = 0x4C000};
}

// An object whose only section is the entry routine.
std::vector<std::uint8_t> entry_only(std::size_t size = 8) {
  ObjectWriter w;
  // With size 0 the section is never placed, which EntryMustHavePlacedBytes relies on.
  w.add_symbol(function("zelvor_static_start", w.add_section(code(".text.start", size))));
  return w.finish().value();
}

// Collapses a link into "linked" or the error message, so that table cases can compare outcomes as
// strings.
std::string link_error(std::vector<std::vector<std::uint8_t>> const& objects, const LinkOptions& options) {
  auto const result = link(objects, options);
  if (result) return "linked";
  return result.error().message();
}

// A runtime with an entry, a helper it calls, a table it addresses through its section symbol,
// an unreferenced routine and an absolute symbol; the entry calls one kernel of a second object.
struct RuntimeAndKernels {
  std::vector<std::vector<std::uint8_t>> objects;

  // With only the entry as root, start reaches helper through the local, kernel_a through the
  // undefined name, and the table through helper's section-symbol relocation. The unused routine
  // and kernel_b stay out.
  RuntimeAndKernels() {
    ObjectWriter runtime;
    std::uint32_t const start = runtime.add_section(code(".text.start", 16));
    std::uint32_t const helper = runtime.add_section(code(".text.helper", 8));
    std::uint32_t const unused = runtime.add_section(code(".text.unused", 8));
    std::uint32_t const table = runtime.add_section(
        {.name = ".rodata.table", .flags = elf::shf_alloc, .alignment = 8, .data = std::vector<std::uint8_t>(8, 0x5A)});
    std::uint32_t const helper_symbol = runtime.add_symbol(local("helper", helper));
    // The section symbol has an empty name, so it works as a relocation target but never appears
    // in the image's symbols.
    std::uint32_t const table_section = runtime.add_symbol(
        {.name = "", .binding = elf::stb_local, .type = elf::stt_section, .section = index16(table)});
    runtime.add_symbol(function("zelvor_static_start", start));
    runtime.add_symbol(function("zelvor_static_unused", unused));
    runtime.add_symbol(absolute("zelvor_static_limit", 0x1234));
    std::uint32_t const kernel = runtime.add_symbol(undefined("zelvor_kernel_a"));
    // Type 4 patches a 32-bit little-endian word with the target address plus the addend.
    runtime.add_relocation(start, {.offset = 0, .type = 4, .symbol = helper_symbol, .addend = 0});
    runtime.add_relocation(start, {.offset = 4, .type = 4, .symbol = kernel, .addend = 0});
    runtime.add_relocation(helper, {.offset = 0, .type = 4, .symbol = table_section, .addend = 4});
    objects.push_back(runtime.finish().value());

    ObjectWriter kernels;
    kernels.add_symbol(function("zelvor_kernel_a", kernels.add_section(code(".text.kernel_a", 12))));
    kernels.add_symbol(function("zelvor_kernel_b", kernels.add_section(code(".text.kernel_b", 12))));
    objects.push_back(kernels.finish().value());
  }
};

// Maps an address back to an image offset through the segments. A word that crosses a segment end
// counts as outside.
std::uint32_t word_at(const LinkedImage& image, std::uint32_t address) {
  for (const LinkedSegment& segment : image.segments) {
    if (address >= segment.address && address + 4 <= segment.address + segment.length) {
      return read_u32(image.bytes, segment.image_offset + (address - segment.address)).value();
    }
  }
  ADD_FAILURE() << "address outside every segment";
  return 0;
}

TEST(Link, KeepsOnlyWhatTheRootsReach) {
  RuntimeAndKernels const input;
  zelvor::log::Capture const capture("txu_elf=debug");
  auto const image = link(input.objects, tile_options());
  ASSERT_TRUE(image) << image.error().message();
  // start (16) at 0x4C018, helper (8) at 0x4C028, the table aligned to 8 at 0x4C030, then kernel_a.
  EXPECT_THAT(image->symbols, ElementsAre(Pair("helper", 0x4C028u), Pair("zelvor_kernel_a", 0x4C038u),
                                          Pair("zelvor_static_limit", 0x1234u), Pair("zelvor_static_start", 0x4C018u)));
  // Trace: start 0x4C018 to 0x4C028, helper to 0x4C030, the table is already 8-aligned to 0x4C038,
  // then kernel_a 12 bytes to 0x4C044. That gives 0x2C bytes with no gap, so one segment.
  EXPECT_EQ(image->entry, 0x4C018u);
  EXPECT_EQ(image->relocation_base, 0x4C000u);
  EXPECT_THAT(image->segments, ElementsAre(LinkedSegment{0, 0x2C, 0x4C018}));
  // The entry's first word holds helper's address, and its second word holds kernel_a from the
  // other object.
  EXPECT_EQ(word_at(*image, 0x4C018), 0x4C028u);
  EXPECT_EQ(word_at(*image, 0x4C01C), 0x4C038u);
  EXPECT_EQ(word_at(*image, 0x4C028), 0x4C034u);  // the table's section symbol plus 4
  // The table's own bytes are copied unchanged.
  EXPECT_EQ(word_at(*image, 0x4C030), 0x5A5A5A5Au);

  auto const events = capture.events();
  // Exactly the four debug events of a successful link, in emission order.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].message, "linking tile image");
  EXPECT_EQ(events[0].field("objects"), "2");
  EXPECT_EQ(events[0].field("relocation_base"), "0x4c000");
  // The regions appear in decimal: 311320 is 0x4C018.
  EXPECT_EQ(events[0].field("regions"), "[(311320, 327680), (376832, 524288)]");
  EXPECT_EQ(events[0].field("entry"), "zelvor_static_start");
  EXPECT_EQ(events[1].message, "retained reachable sections");
  // Four sections are retained: start, helper, the table and kernel_a.
  EXPECT_EQ(events[1].field("sections"), "4");
  EXPECT_EQ(events[2].message, "resolved linked symbols");
  // 311352 is 0x4C038, kernel_a's address.
  EXPECT_THAT(events[2].field("symbols"), ::testing::HasSubstr("\"zelvor_kernel_a\": 311352"));
  EXPECT_EQ(events[3].message, "tile image linked");
  // 44 bytes is the 0x2C traced above.
  EXPECT_EQ(events[3].field("bytes"), "44");
  EXPECT_EQ(events[3].field("symbols"), "4");
  EXPECT_EQ(events[3].field("entry"), "0x4c018");

  // A root brings its section (and what it reaches) in.
  auto const rooted = link(input.objects, tile_options({"zelvor_kernel_b", "zelvor_static_unused"}));
  ASSERT_TRUE(rooted) << rooted.error().message();
  EXPECT_TRUE(rooted->symbols.contains("zelvor_kernel_b"));
  EXPECT_TRUE(rooted->symbols.contains("zelvor_static_unused"));
}

TEST(Link, RootsMustBeGlobalDefinitions) {
  RuntimeAndKernels const input;
  // A name defined nowhere, a local, a fixed-only symbol and a renamed entry each fail as a
  // missing root.
  EXPECT_EQ(link_error(input.objects, tile_options({"zelvor_kernel_c"})),
            "link error: missing retained symbol zelvor_kernel_c");
  EXPECT_EQ(link_error(input.objects, tile_options({"helper"})), "link error: missing retained symbol helper");
  EXPECT_EQ(link_error(input.objects, tile_options({"fixed"}, {{"fixed", 4}})),
            "link error: missing retained symbol fixed");
  LinkOptions no_entry = tile_options();
  no_entry.entry_symbol = "main";
  EXPECT_EQ(link_error(input.objects, no_entry), "link error: missing retained symbol main");
}

TEST(Link, PlacesFirstFitMovingForwardOnly) {
  struct Section {
    std::uint32_t size;
    std::uint32_t alignment;
  };
  struct Case {
    const char* name;
    std::vector<Section> sections;  // the first one holds the entry, each reaches the next
    std::vector<std::pair<std::uint32_t, std::uint32_t>> regions;
    std::vector<LinkedSegment> segments;
    std::size_t image_length;
  };
  // Traces. Gap case: 4 bytes at 0x4C018, then 16-aligned 0x4C020 at offset 8, image 16. Region
  // order case: 0x3000 bytes end at 0x4F018; 0x2000 more would pass 0x50000, so it moves to
  // 0x5C000 at offset 0x3000, and 0x100 follows and merges. No-gap case: 0x3FE0 bytes end at
  // 0x4FFF8; the 64-aligned 0x50000 cannot hold 0x10, so it moves to 0x5C000 at offset 0x3FE0.
  // Empty list: 6 bytes at 0x4C000, then 4-aligned 0x4C008 at offset 8.
  std::vector<Case> const cases = {
      {"alignment gap starts a segment",
       {{4, 4}, {8, 16}},
       {{region_a_start, 0x50000}},
       {{0, 4, 0x4C018}, {8, 8, 0x4C020}},
       16},
      {"adjacent sections share a segment",
       {{4, 4}, {8, 4}, {2, 2}},
       {{region_a_start, 0x50000}},
       {{0, 14, 0x4C018}},
       14},
      {"later sections follow into the next region",
       {{0x3000, 4}, {0x2000, 4}, {0x100, 4}},
       {{region_b_start, 0x80000}, {region_a_start, 0x50000}},  // sorted before use
       {{0, 0x3000, 0x4C018}, {0x3000, 0x2100, 0x5C000}},
       0x5100},
      {"no gap is counted when moving to the next region",
       {{0x3FE0, 4}, {0x10, 64}},
       {{region_a_start, 0x50000}, {region_b_start, 0x80000}},
       {{0, 0x3FE0, 0x4C018}, {0x3FE0, 0x10, 0x5C000}},
       0x3FF0},
      {"an empty region list starts at the relocation base",
       {{6, 2}, {4, 4}},
       {},
       {{0, 6, 0x4C000}, {8, 4, 0x4C008}},
       12},
      {"alignment 0 counts as 1", {{3, 1}, {1, 0}}, {{region_a_start, 0x50000}}, {{0, 4, 0x4C018}}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectWriter w;
    std::vector<std::uint32_t> symbols;
    for (std::size_t i = 0; i < c.sections.size(); ++i) {
      std::uint32_t const section =
          w.add_section(code(".text." + std::to_string(i), c.sections[i].size, c.sections[i].alignment));
      symbols.push_back(w.add_symbol(function(i == 0 ? "zelvor_static_start" : "f" + std::to_string(i), section)));
    }
    // Section i has index i + 1, after the null section 0. Each type-0 relocation only chains
    // reachability to the next section and patches nothing.
    for (std::size_t i = 0; i + 1 < c.sections.size(); ++i) {
      w.add_relocation(static_cast<std::uint32_t>(i + 1),
                       {.offset = 0, .type = 0, .symbol = symbols[i + 1], .addend = 0});
    }
    LinkOptions options = tile_options();
    options.executable_regions = c.regions;
    auto const image = link(Objects{w.finish().value()}, options);
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image->segments, c.segments);
    EXPECT_EQ(image->bytes.size(), c.image_length);
    // The entry's section is placed first, so the entry is the first segment's address.
    EXPECT_EQ(image->entry, c.segments.front().address);
  }
}

TEST(Link, ReportsSectionsThatCannotBePlaced) {
  struct Case {
    const char* name;
    std::uint32_t size;
    std::uint32_t alignment;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> regions;
    std::string message;
  };
  // Traces. 0x30000 bytes exceed both regions, whose lengths sum to 163816. Alignment 12 is not a
  // power of two. The region [0x60000, 0x60000) is empty. After start ends at 0x4C028, the aligned
  // start 0x80000000 misses region A and region B's start rounds to 0x100000000. A region up to
  // 0xFFFFFFFF holds 31 bytes, and 16 are already used.
  std::vector<Case> const cases = {
      {"too large for any region",
       0x30000,
       4,
       {{region_a_start, 0x50000}, {region_b_start, 0x80000}},
       "link error: retained section .text.big (196608 bytes, alignment 4) cannot fit executable regions "
       "[(311320, 327680), (376832, 524288)] (163816 bytes total, 16 image bytes already placed)"},
      {"alignment not a power of two",
       8,
       12,
       {{region_a_start, 0x50000}},
       "link error: non-power-of-two section alignment"},
      {"empty region", 8, 4, {{region_a_start, 0x50000}, {0x60000, 0x60000}}, "link error: invalid executable region"},
      {"aligned start beyond 32 bits",
       8,
       0x80000000,
       {{region_a_start, 0x50000}, {0xF0000000, 0xFFFFFFFF}},
       "link error: aligned address overflow"},
      {"a region up to the last address",
       0x20,
       4,
       {{0xFFFFFFE0, 0xFFFFFFFF}},
       "link error: retained section .text.big (32 bytes, alignment 4) cannot fit executable regions "
       "[(4294967264, 4294967295)] (31 bytes total, 16 image bytes already placed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectWriter w;
    // The 16-byte entry section is placed before the section under test, which is why each message
    // reports 16 image bytes already placed.
    std::uint32_t const start = w.add_section(code(".text.start", 16));
    std::uint32_t const big = w.add_section(code(".text.big", c.size, c.alignment));
    w.add_symbol(function("zelvor_static_start", start));
    w.add_symbol(function("zelvor_static_big", big));
    // The big section is made a root, so it must be placed.
    LinkOptions options = tile_options({"zelvor_static_big"});
    options.executable_regions = c.regions;
    EXPECT_EQ(link_error(Objects{w.finish().value()}, options), c.message);
  }
}

TEST(Link, PlacesOnlyAllocatedNonThreadLocalSections) {
  ObjectWriter w;
  std::uint32_t const start = w.add_section(code(".text.start", 8));
  std::uint32_t const bss = w.add_section({.name = ".bss",
                                           .type = elf::sht_nobits,
                                           .flags = elf::shf_alloc | elf::shf_write,
                                           .alignment = 8,
                                           .nobits_size = 16});
  std::uint32_t const tls =
      w.add_section({.name = ".tdata", .flags = elf::shf_alloc | elf::shf_tls, .data = {1, 2, 3, 4}});
  std::uint32_t const note = w.add_section({.name = ".comment", .data = {1, 2, 3, 4}});
  std::uint32_t const empty = w.add_section(code(".text.empty", 0));
  std::uint32_t const packed = w.add_section({.name = ".text.packed",
                                              .flags = code_flags,
                                              .alignment = 4,
                                              .data = std::vector<std::uint8_t>(64, 0x77),
                                              .compression = Compression::Zlib});
  w.add_symbol(function("zelvor_static_start", start));
  std::vector<std::string> roots;
  // Each section gets a symbol that is also a root, so reachability is forced even for sections
  // that are then not placed.
  for (std::uint32_t section : {bss, tls, note, empty, packed}) {
    roots.push_back("in_" + std::to_string(section));
    w.add_symbol({.name = roots.back(), .type = elf::stt_object, .section = index16(section)});
  }
  auto const image = link(Objects{w.finish().value()}, tile_options(roots));
  ASSERT_TRUE(image) << image.error().message();
  // start 8 bytes, .bss 16 zero bytes, the expanded packed section.
  EXPECT_THAT(image->segments, ElementsAre(LinkedSegment{0, 88, 0x4C018}));
  // The .bss range at image offsets 8 to 24 is zero, because the image starts zero-filled and
  // NOBITS sections are not copied.
  EXPECT_TRUE(std::all_of(image->bytes.begin() + 8, image->bytes.begin() + 24, [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(image->bytes.begin() + 24, image->bytes.end(), [](std::uint8_t b) { return b == 0x77; }));
  // Only definitions in placed sections are listed. The TLS, non-allocated and empty sections
  // placed nothing.
  EXPECT_TRUE(image->symbols.contains("in_" + std::to_string(bss)));
  EXPECT_FALSE(image->symbols.contains("in_" + std::to_string(tls)));
  EXPECT_FALSE(image->symbols.contains("in_" + std::to_string(note)));
  EXPECT_FALSE(image->symbols.contains("in_" + std::to_string(empty)));

  // A relocation against a symbol of the empty section.
  ObjectWriter v;
  std::uint32_t const s = v.add_section(code(".text.start", 8));
  std::uint32_t const e = v.add_section(code(".text.empty", 0));
  v.add_symbol(function("zelvor_static_start", s));
  std::uint32_t const target = v.add_symbol({.name = "nothing", .type = elf::stt_object, .section = index16(e)});
  // The empty section is reachable but has size 0, so it is never placed. The relocation against
  // its symbol reports a discarded section.
  v.add_relocation(s, {.offset = 0, .type = 4, .symbol = target, .addend = 0});
  EXPECT_EQ(link_error({v.finish().value()}, tile_options()), "link error: symbol refers to discarded section");
}

// One relocation at `offset` of a 16-byte entry section, against an absolute symbol of value S.
struct RelocationCase {
  // Each case patches the entry section at `offset`, using the absolute symbol's value plus the
  // addend.
  const char* name;
  std::uint32_t type;
  std::uint32_t symbol_value;
  std::optional<std::int32_t> addend;
  std::uint32_t offset;
  std::vector<std::uint8_t> expected;  // the entry section afterwards; empty when `error` is set
  std::string error = {};
};

// Four distinct words, so that every case shows which bits of its field were kept: 0x12345678,
// 0xAAAAAAAA, 0xFFFFFFFF and 0x44332211.
std::vector<std::uint8_t> initial_bytes() {
  return {0x78, 0x56, 0x34, 0x12, 0xAA, 0xAA, 0xAA, 0xAA, 0xFF, 0xFF, 0xFF, 0xFF, 0x11, 0x22, 0x33, 0x44};
}

// The initial bytes with `bytes` written over them from `offset`.
std::vector<std::uint8_t> with(std::uint32_t offset, std::vector<std::uint8_t> bytes) {
  std::vector<std::uint8_t> out = initial_bytes();
  std::copy(bytes.begin(), bytes.end(), out.begin() + offset);
  return out;
}

// Writes `word` little-endian at `offset`.
std::vector<std::uint8_t> with_word(std::uint32_t offset, std::uint32_t word) {
  return with(offset, {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
                       static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)});
}

// The message that apply_relocation gives for a value its field cannot hold.
std::string unrepresentable(std::uint32_t type, const char* value) {
  return fmt::format("link error: unrepresentable relocation type {} value {}", type, value);
}

TEST(Link, AppliesEveryRelocationTypeWithItsChecks) {
  constexpr std::uint32_t b = 0x4C000;
  // Traces. 0xA0 + 0xB = 0xAB. A 20-bit field over 0x12345678 gives 0x123FFFFF. The based half
  // stores (value - base) / 4, so 0x3FFFC becomes 0xFFFF. The 18-bit index 0xFFFFC / 4 = 0x3FFFF
  // over 0xAAAAAAAA gives 0xAAABFFFF. The split index 0x1234C / 4 = 0x48D3 puts 0x8D3 in bits 0-11
  // and 0x4 in bits 16-19. The 21-bit field 0x100001 gives 0xAAB00001. 0xFFFFFFFF + 2 fills the
  // 64-bit field with 1, 0, 0, 0, 1, 0, 0, 0.
  std::vector<RelocationCase> const cases = {
      {"none", 0, 0xFFFFFFFF, 0, 0, initial_bytes()},
      {"byte", 1, 0xA0, 0xB, 1, with(1, {0xAB})},
      {"byte too large", 1, 0x100, 0, 1, {}, unrepresentable(1, "0x100")},
      {"half", 2, 0xBEEF, 0, 2, with(2, {0xEF, 0xBE})},
      {"half too large", 2, 0x10000, 0, 0, {}, unrepresentable(2, "0x10000")},
      {"20 bits keep the upper 12", 3, 0xFFFFF, 0, 0, with_word(0, 0x123FFFFF)},
      {"20 bits too large", 3, 0x100000, 0, 0, {}, unrepresentable(3, "0x100000")},
      {"word", 4, 0xDEADBEEF, 0, 4, with_word(4, 0xDEADBEEF)},
      {"word beyond 32 bits", 4, 0xFFFFFFFF, 1, 4, {}, unrepresentable(4, "0x100000000")},
      {"64-bit field", 5, 0xFFFFFFFF, 2, 4, with(4, {1, 0, 0, 0, 1, 0, 0, 0})},
      {"based half at the top", 6, b, 0x3FFFC, 0, with(0, {0xFF, 0xFF})},
      {"based half beyond", 6, b, 0x40000, 0, {}, unrepresentable(6, "0x10000")},
      {"based half below the base", 6, b - 4, 0, 0, {}, unrepresentable(6, "0x4bffc")},
      {"based half unaligned", 6, b + 2, 0, 0, {}, unrepresentable(6, "0x2")},
      {"18-bit word index", 7, 0xFFFFC, 0, 4, with_word(4, 0xAAABFFFF)},
      {"18-bit unaligned", 7, 6, 0, 4, {}, unrepresentable(7, "0x6")},
      {"18-bit too large", 7, 0x100000, 0, 4, {}, unrepresentable(7, "0x40000")},
      {"19-bit word index", 8, 0x1FFFFC, 0, 4, with_word(4, 0xAAAFFFFF)},
      {"19-bit unaligned", 8, 0x1FFFFE, 0, 4, {}, unrepresentable(8, "0x1ffffe")},
      {"19-bit too large", 8, 0x200000, 0, 4, {}, unrepresentable(8, "0x80000")},
      {"split based word index", 9, b, 0x1234C, 8, with_word(8, 0xFFF4F8D3)},
      {"split keeps bits 12-15 and 20-31", 9, b, 0x1234C, 4, with_word(4, 0xAAA4A8D3)},
      {"split unaligned", 9, b + 2, 0, 8, {}, unrepresentable(9, "0x4c002")},
      {"split below the base", 9, b - 4, 0, 8, {}, unrepresentable(9, "0x4bffc")},
      {"split beyond", 9, b, 0x40000, 8, {}, unrepresentable(9, "0x10000")},
      {"half of 8-byte units", 14, 0x7FFF8, 0, 12, with(12, {0xFF, 0xFF})},
      {"8-byte units unaligned", 14, 4, 0, 12, {}, unrepresentable(14, "0x4")},
      {"8-byte units too large", 14, 0x80000, 0, 12, {}, unrepresentable(14, "0x10000")},
      {"half of 16-byte units", 15, 0xFFFF0, 0, 12, with(12, {0xFF, 0xFF})},
      {"16-byte units unaligned", 15, 8, 0, 12, {}, unrepresentable(15, "0x8")},
      {"16-byte units too large", 15, 0x100000, 0, 12, {}, unrepresentable(15, "0x10000")},
      {"half of 32-byte units", 16, 0x1FFFE0, 0, 12, with(12, {0xFF, 0xFF})},
      {"32-byte units unaligned", 16, 16, 0, 12, {}, unrepresentable(16, "0x10")},
      {"32-byte units too large", 16, 0x200000, 0, 12, {}, unrepresentable(16, "0x10000")},
      {"21 bits keep the upper 11", 17, 0x1FFFFF, 0, 8, with_word(8, 0xFFFFFFFF)},
      {"21 bits into a pattern", 17, 0x100001, 0, 4, with_word(4, 0xAAB00001)},
      {"21 bits too large", 17, 0x200000, 0, 8, {}, unrepresentable(17, "0x200000")},
      {"unknown 10", 10, 0, 0, 0, {}, "link error: unknown Tessel relocation 10"},
      {"unknown 13", 13, 0, 0, 0, {}, "link error: unknown Tessel relocation 13"},
      {"unknown 18", 18, 0, 0, 0, {}, "link error: unknown Tessel relocation 18"},
      {"unknown 255", 255, 0, 0, 0, {}, "link error: unknown Tessel relocation 255"},
      {"REL entries add nothing from the section bytes", 4, 0x100, std::nullopt, 0, with_word(0, 0x100)},
      {"negative value", 4, 4, -8, 0, {}, "link error: negative relocation value"},
      // Fields are confined to their own section (the next section follows directly in the image).
      {"word past the section end", 4, 0, 0, 14, {}, "link error: relocation outside section"},
      {"half past the section end", 2, 0, 0, 15, {}, "link error: relocation outside section"},
      {"byte past the section end", 1, 0, 0, 16, {}, "link error: relocation outside section"},
      {"byte past the image end", 1, 0x42, 0, 24, {}, unrepresentable(1, "0x42")},
      {"patched word past the section end", 9, b, 0, 13, {}, "link error: relocation outside section"},
      {"64-bit field past the section end", 5, 0, 0, 12, {}, "link error: relocation outside section"},
  };
  // The boundary cases work as follows. A word at 14 or a half at 15 crosses the 16-byte end. A
  // byte at 16 starts at the end. A byte at 24 lies past the whole image, so apply_relocation
  // reports it as unrepresentable first.
  for (const RelocationCase& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectWriter w;
    std::uint32_t const start =
        w.add_section({.name = ".text.start", .flags = code_flags, .alignment = 4, .data = initial_bytes()});
    std::uint32_t const next = w.add_section(code(".text.next", 8, 4, 0xEE));
    w.add_symbol(function("zelvor_static_start", start));
    std::uint32_t const next_symbol = w.add_symbol(function("zelvor_static_next", next));
    std::uint32_t const value = w.add_symbol(absolute("value", c.symbol_value));
    // This type-0 relocation keeps the 8-byte 0xEE section retained. It is placed directly after
    // the entry section, which is where a field crossing the section end would land.
    w.add_relocation(start, {.offset = 0, .type = 0, .symbol = next_symbol, .addend = 0});
    w.add_relocation(start, {.offset = c.offset, .type = c.type, .symbol = value, .addend = c.addend});
    auto const image = link(Objects{w.finish().value()}, tile_options());
    if (!c.error.empty()) {
      ASSERT_FALSE(image);
      EXPECT_EQ(image.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(image) << image.error().message();
    // 16 + 8 bytes: the next section is 4-aligned at offset 16, with no gap.
    ASSERT_EQ(image->bytes.size(), 24u);
    EXPECT_EQ(std::vector<std::uint8_t>(image->bytes.begin(), image->bytes.begin() + 16), c.expected);
    // The following section must stay untouched in every successful case.
    EXPECT_EQ(std::vector<std::uint8_t>(image->bytes.begin() + 16, image->bytes.end()),
              std::vector<std::uint8_t>(8, 0xEE));
  }
}

TEST(Link, RelocationTargetsResolveByKind) {
  struct Case {
    const char* name;
    std::function<std::uint32_t(ObjectWriter&)> target;  // adds the target, returns its symbol index
    std::map<std::string, std::uint32_t> fixed;
    std::string result;  // the patched word in hex, or the error
  };
  std::vector<Case> const cases = {
      {"global of another object",
       [](ObjectWriter& w) { return w.add_symbol(undefined("zelvor_other")); },
       {},
       "0x4c028"},
      {"fixed symbol replaces the object's",
       [](ObjectWriter& w) { return w.add_symbol(undefined("zelvor_other")); },
       {{"zelvor_other", 0x58000}},
       "0x58000"},
      {"fixed symbol alone",
       [](ObjectWriter& w) { return w.add_symbol(undefined("zelvor_static_program")); },
       {{"zelvor_static_program", 0x60000}},
       "0x60000"},
      {"undefined",
       [](ObjectWriter& w) { return w.add_symbol(undefined("zelvor_missing")); },
       {},
       "link error: undefined symbol zelvor_missing"},
      {"absolute",
       [](ObjectWriter& w) { return w.add_symbol(absolute("local_abs", 0x777, elf::stb_local)); },
       {},
       "0x777"},
      {"common",
       [](ObjectWriter& w) {
         // A common symbol has no section, so it cannot be a relocation target.
         return w.add_symbol({.name = "pool", .size = 4, .type = elf::stt_object, .section = elf::shn_common});
       },
       {},
       "link error: relocation symbol has no section"},
      {"no symbol", [](ObjectWriter&) { return 0u; }, {}, "link error: unsupported relocation target Absolute"},
      {"file name",
       [](ObjectWriter& w) {
         // A file symbol lies in SHN_ABS but is still rejected as having no section.
         return w.add_symbol({.name = "start.S",
                              .value = 0x10,
                              .binding = elf::stb_local,
                              .type = elf::stt_file,
                              .section = elf::shn_abs});
       },
       {},
       "link error: relocation symbol has no section"},
  };
  // This object's 4-byte section follows start's 16 bytes at 0x4C028. It is rooted in every case,
  // so it is placed even when a fixed symbol replaces its name.
  std::vector<std::uint8_t> other;
  {
    ObjectWriter w;
    std::uint32_t const section = w.add_section(code(".text.other", 4));
    w.add_symbol(function("zelvor_other", section, 0));
    other = w.finish().value();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectWriter w;
    std::uint32_t const start = w.add_section(code(".text.start", 16));
    w.add_symbol(function("zelvor_static_start", start));
    std::uint32_t const target = c.target(w);
    w.add_relocation(start, {.offset = 8, .type = 4, .symbol = target, .addend = 0});
    auto const image = link(Objects{w.finish().value(), other}, tile_options({"zelvor_other"}, c.fixed));
    // The relocation sits at offset 8 of start, and start is at image offset 0, so the patched
    // word is read at image offset 8.
    std::string const result =
        image ? fmt::format("0x{:x}", read_u32(image->bytes, 8).value()) : image.error().message();
    EXPECT_EQ(result, c.result);
  }
}

TEST(Link, GlobalNamesMustBeUnique) {
  // Both objects are placed: the second through its own root.
  auto object_with = [](const std::string& root, std::vector<SymbolSpec> symbols) {
    ObjectWriter w;
    std::uint32_t const section = w.add_section(code(".text", 8));
    for (SymbolSpec& symbol : symbols) {
      // Section 1 is a placeholder for this object's section. Absolute symbols keep SHN_ABS.
      if (symbol.section == 1) symbol.section = index16(section);
      w.add_symbol(std::move(symbol));
    }
    w.add_symbol(function(root, section));
    return w.finish().value();
  };
  struct Case {
    const char* name;
    std::vector<SymbolSpec> first, second;
    std::string result;
  };
  SymbolSpec weak = function("shared", 1);
  weak.binding = elf::stb_weak;
  // Globals, weak or absolute, may not share a name across objects. Locals may, and so may a local
  // together with a global.
  std::vector<Case> const cases = {
      {"two globals", {function("shared", 1)}, {function("shared", 1)}, "link error: duplicate symbol shared"},
      {"weak and global", {weak}, {function("shared", 1)}, "link error: duplicate symbol shared"},
      {"two absolute globals", {absolute("shared", 1)}, {absolute("shared", 2)}, "link error: duplicate symbol shared"},
      {"absolute and defined globals",
       {absolute("shared", 1)},
       {function("shared", 1)},
       "link error: duplicate symbol shared"},
      {"two locals", {local("shared", 1)}, {local("shared", 1)}, "linked"},
      {"two local absolutes",
       {absolute("shared", 1, elf::stb_local)},
       {absolute("shared", 2, elf::stb_local)},
       "linked"},
      {"local and global", {local("shared", 1, 4)}, {function("shared", 1)}, "linked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::uint8_t>> const objects = {object_with("zelvor_static_start", c.first),
                                                            object_with("zelvor_second", c.second)};
    EXPECT_EQ(link_error(objects, tile_options({"zelvor_second"})), c.result);
  }
  // The global wins the table entry over a local of the same name.
  std::vector<std::vector<std::uint8_t>> const objects = {object_with("zelvor_static_start", {local("shared", 1, 4)}),
                                                          object_with("zelvor_second", {function("shared", 1)})};
  // The first object's 8 bytes are at 0x4C018, so the global "shared" at value 0 of the second
  // section is at 0x4C020. The local at 0x4C01C is not listed.
  EXPECT_EQ(link(objects, tile_options({"zelvor_second"}))->symbols.at("shared"), 0x4C020u);
}

// A source compiled twice gives two objects with the same local names; each object's references
// bind to its own locals, and no object binds to another object's local.
TEST(Link, LocalSymbolsStayInsideTheirObject) {
  auto compiled = [](const std::string& entry_name, std::uint8_t fill) {
    ObjectWriter w;
    std::uint32_t const text = w.add_section(code(".text." + entry_name, 8, 4, fill));
    std::uint32_t const loop = w.add_section(code(".text.loop", 4, 4, fill));
    std::uint32_t const loop_symbol = w.add_symbol(local("loop", loop));
    w.add_symbol(local("only_" + entry_name, loop));
    w.add_symbol(function(entry_name, text));
    w.add_relocation(text, {.offset = 0, .type = 4, .symbol = loop_symbol, .addend = 0});
    return w.finish().value();
  };
  std::vector<std::vector<std::uint8_t>> objects = {compiled("zelvor_static_start", 0x11),
                                                    compiled("zelvor_kernel", 0x22)};
  auto const image = link(objects, tile_options({"zelvor_kernel"}));
  ASSERT_TRUE(image) << image.error().message();
  // start at 0x4C018, its loop at 0x4C020, the kernel at 0x4C024, its loop at 0x4C02C.
  EXPECT_EQ(read_u32(image->bytes, 0).value(), 0x4C020u);
  EXPECT_EQ(read_u32(image->bytes, 12).value(), 0x4C02Cu);
  EXPECT_FALSE(image->symbols.contains("loop"));  // ambiguous, so not listed
  EXPECT_EQ(image->symbols.at("only_zelvor_static_start"), 0x4C020u);
  EXPECT_EQ(image->symbols.at("only_zelvor_kernel"), 0x4C02Cu);

  // An undefined reference never binds to another object's local of that name.
  ObjectWriter caller;
  std::uint32_t const text = caller.add_section(code(".text.caller", 4));
  caller.add_symbol(function("zelvor_caller", text));
  // This name is defined only as the kernel object's local, which is never resolvable from
  // outside.
  std::uint32_t const loop = caller.add_symbol(undefined("only_zelvor_kernel"));
  caller.add_relocation(text, {.offset = 0, .type = 4, .symbol = loop, .addend = 0});
  objects.push_back(caller.finish().value());
  EXPECT_EQ(link_error(objects, tile_options({"zelvor_kernel", "zelvor_caller"})),
            "link error: undefined symbol only_zelvor_kernel");
}

TEST(Link, EntryMustHavePlacedBytes) {
  // The empty entry section is not placed, so the entry does not resolve, although it passes as a
  // root.
  EXPECT_EQ(link_error({entry_only(0)}, tile_options()), "link error: missing entry symbol zelvor_static_start");
  // The fixed value 0x4C010 overrides the entry's placed address of 0x4C018.
  LinkOptions options = tile_options({}, {{"zelvor_static_start", 0x4C010}});
  auto const image = link(Objects{entry_only()}, options);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->entry, 0x4C010u) << "a fixed symbol of the entry's name takes its place";
}

TEST(Link, RejectsMalformedObjects) {
  std::vector<std::uint8_t> broken = entry_only();
  // Cut to 40 bytes, shorter than the 52-byte file header.
  broken.resize(40);
  EXPECT_EQ(link_error({entry_only(), broken}, tile_options()),
            "object error: file header at offset 0 with size 52 lies beyond the end of the file (40 bytes)");
  ObjectWriter w;
  std::uint32_t const start = w.add_section(code(".text.start", 8));
  w.add_symbol(function("zelvor_static_start", start));
  // The bad symbol index is read while walking reachability, which fails the link as an object
  // error.
  w.add_relocation(start, {.offset = 0, .type = 4, .symbol = 99, .addend = 0});
  EXPECT_EQ(link_error({w.finish().value()}, tile_options()),
            "object error: symbol index 99 is outside the symbol table");
}

// Links with different fixed-symbol values keep the layout; only relocated fields change.
TEST(Link, FixedSymbolValuesDoNotChangeTheLayout) {
  ObjectWriter runtime;
  std::uint32_t const start = runtime.add_section(code(".text.start", 12));
  std::uint32_t const data = runtime.add_section({.name = ".data",
                                                  .flags = elf::shf_alloc | elf::shf_write,
                                                  .alignment = 16,
                                                  .data = std::vector<std::uint8_t>(8, 0)});
  runtime.add_symbol(function("zelvor_static_start", start));
  std::uint32_t const state =
      runtime.add_symbol({.name = "zelvor_static_state", .type = elf::stt_object, .section = index16(data)});
  std::uint32_t const program = runtime.add_symbol(undefined("zelvor_static_program"));
  std::uint32_t const seed = runtime.add_symbol(undefined("zelvor_static_prng_seed"));
  std::uint32_t const kernel = runtime.add_symbol(undefined("zelvor_kernel"));
  runtime.add_relocation(start, {.offset = 0, .type = 4, .symbol = program, .addend = 0});
  runtime.add_relocation(start, {.offset = 4, .type = 8, .symbol = kernel, .addend = 0});
  // The type-0 relocation patches nothing but makes .data reachable, so the seed relocation in
  // .data is applied.
  runtime.add_relocation(start, {.offset = 8, .type = 0, .symbol = state, .addend = 0});
  runtime.add_relocation(data, {.offset = 0, .type = 4, .symbol = seed, .addend = 0});
  ObjectWriter kernels;
  // Trace: start ends at 0x4C024, and .data aligns to 0x4C030 at image offset 24. The 0x5000-byte
  // kernel cannot fit before 0x50000, so it goes to 0x5C000.
  kernels.add_symbol(function("zelvor_kernel", kernels.add_section(code(".text.kernel", 0x5000, 8))));
  std::vector<std::vector<std::uint8_t>> const objects = {runtime.finish().value(), kernels.finish().value()};

  auto const first = link(objects, tile_options({}, {{"zelvor_static_program", 0}, {"zelvor_static_prng_seed", 8}}));
  auto const second =
      link(objects, tile_options({}, {{"zelvor_static_program", 0x70000}, {"zelvor_static_prng_seed", 0x2F08}}));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(first->segments, second->segments);
  EXPECT_EQ(first->bytes.size(), second->bytes.size());
  EXPECT_EQ(first->entry, second->entry);
  EXPECT_EQ(first->symbols.at("zelvor_kernel"), second->symbols.at("zelvor_kernel"));
  EXPECT_EQ(first->symbols.at("zelvor_static_program"), 0u);
  EXPECT_EQ(second->symbols.at("zelvor_static_program"), 0x70000u);
  std::vector<std::size_t> differing;
  for (std::size_t i = 0; i < first->bytes.size(); ++i) {
    if (first->bytes[i] != second->bytes[i]) differing.push_back(i);
  }
  // A byte of the program word (image offset 0) and of the seed word of .data (image offset 24).
  EXPECT_THAT(differing, ElementsAre(2, 25));
}

// Seeded corruptions of linkable objects: the link may succeed or fail, but never touches memory
// outside the objects and the image (checked by the sanitizer builds).
TEST(Link, ScrambledObjectsFailCleanly) {
  RuntimeAndKernels const input;
  // A fixed seed makes the 2000 rounds repeat identically on every run.
  std::mt19937 random(77);
  for (int round = 0; round < 2000; ++round) {
    Objects objects = input.objects;
    // Rounds alternate between corrupting the runtime and the kernels. Each round overwrites 1 to
    // 4 random bytes.
    std::vector<std::uint8_t>& bytes = objects[round % 2];
    int const flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i) bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
    LinkOptions options = tile_options({"zelvor_kernel_b"});
    // Every third round also takes the empty-region path, which starts at the relocation base.
    if (round % 3 == 0) options.executable_regions.clear();
    auto const image = link(objects, options);
    if (!image) continue;
    // Only successful links are checked, for every segment lying inside the returned bytes.
    for (const LinkedSegment& segment : image->segments)
      EXPECT_LE(segment.image_offset + segment.length, image->bytes.size());
  }
}

// Called directly, the bound is the bytes given (the whole image): a byte outside them is
// unrepresentable, a wider field is outside.
TEST(ApplyRelocation, FieldsMustLieInsideTheGivenBytes) {
  struct Case {
    std::uint32_t type;
    std::uint64_t position;
    std::string result;
  };
  // With 4 bytes, value 8 and base 0, the cases run as follows. A byte at 4 is reported as
  // unrepresentable. A half at 3, a word at 1 or an 8-byte field at 0 is outside. The type-17
  // field at 0 fits. Type 0 at 100 patches nothing, so it succeeds.
  for (const Case& c : std::vector<Case>{
           {1, 3, "ok"},
           {1, 4, "link error: unrepresentable relocation type 1 value 0x8"},
           {2, 2, "ok"},
           {2, 3, "link error: relocation outside section"},
           {4, 1, "link error: relocation outside section"},
           {17, 0, "ok"},
           {5, 0, "link error: relocation outside section"},
           {0, 100, "ok"},
       }) {
    SCOPED_TRACE(fmt::format("type {} at {}", c.type, c.position));
    std::vector<std::uint8_t> bytes(4, 0xFF);
    auto const applied = apply_relocation(bytes, c.position, c.type, 8, 0);
    EXPECT_EQ(applied ? std::string("ok") : applied.error().message(), c.result);
  }
}

TEST(Placement, FindsThePlacedSectionOrReportsItDiscarded) {
  // Two placed sections, each identified by its (object, section) pair. Looking up (1, 2), which
  // was not placed, gives the discarded-section error.
  std::vector<PlacedSection> const placed = {{0, 1, 0, 4, 0x4C018}, {1, 1, 4, 8, 0x4C01C}};
  EXPECT_EQ(placement(placed, 1, 1)->address, 0x4C01Cu);
  EXPECT_EQ(placement(placed, 1, 2).error().message(), "link error: symbol refers to discarded section");
}

}  // namespace
}  // namespace txu_elf
