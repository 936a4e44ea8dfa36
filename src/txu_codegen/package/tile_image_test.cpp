// Tile images: the per-tile relink, the segment order and flags, and the failing tiles.
#include "txu_codegen/package/tile_image.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "txu_codegen/package/runtime_link.hpp"
#include "txu_codegen/package/testing/runtime_objects.hpp"
#include "txu_elf/object_writer.hpp"
#include "txu_package/segment_flags.hpp"
#include "zelvor/little_endian.hpp"

namespace txu_codegen::package {
namespace {

using txu_package::Segment;
using txu_package::SegmentFlags;

// Shared inputs for the tests. The runtime object defines the two roots and carries `bulk` as
// extra size. The kernel object defines the two kernel symbols named by the one compilation. The
// context views the fixture's own vectors, so it is valid only while the fixture lives.
struct Fixture {
  std::vector<std::string> roots = {"zelvor_static_complete", "zelvor_static_copy_u32"};
  std::vector<kernel::build::KernelCompilation> compilations = {{"gemm.S", "gemm", {}, {"zelvor_k0", "zelvor_k1"}}};
  std::vector<std::vector<std::uint8_t>> objects;
  TileBuildContext context;

  // A larger `bulk` makes the runtime link larger, which the layout test uses to push segments
  // into higher memory.
  explicit Fixture(std::uint32_t bulk = 0) {
    std::vector<std::string> const kernels = {"zelvor_k0", "zelvor_k1"};
    objects = {testing::runtime_object(roots, bulk), testing::kernel_object(kernels)};
    context = {objects, compilations, roots, 0x70000, 0x50180};
  }
};

// Reads word `index` from bytes 4*index to 4*index+3 of the segment's data.
std::uint32_t word(const Segment& segment, std::size_t index) {
  return zelvor::little_endian::load_u32(segment.data, 4 * index);
}

// The segment holding the entry routine: its first six words are the fixed runtime symbols.
std::vector<std::uint32_t> fixed_words(const txu_package::TileImage& image, std::uint32_t entry) {
  for (const auto& segment : image.segments) {
    // Looks for the segment that contains the entry. It skips the stub at tile_entry_address, then
    // reads six words starting at the entry's word offset inside that segment.
    if (segment.address <= entry && entry < segment.address + segment.data.size() && segment.address != 0x4C010) {
      std::vector<std::uint32_t> words;
      for (std::size_t i = 0; i < 6; ++i) words.push_back(word(segment, (entry - segment.address) / 4 + i));
      return words;
    }
  }
  // If no segment contains the entry, the result is empty, so the comparison fails visibly.
  return {};
}

// Expects 1 stub + n linked + 2 rows + 1 host block + code + state, that is 1+n+2+1+2 segments.
TEST(BuildTile, LaysOutStubLinkRowsHostDataCodeAndState) {
  Fixture const fixture;
  GeneratedProgram program;
  program.code = {1, 2, 3, 4, 5, 6, 7, 8};
  program.rows = {{{0xAABBCCDD, 2}, 0x61000}, {{7}, 0x60000}};
  std::vector<Segment> const host_data = {{0x50008, 16, 4, {9, 9}}};
  // Physical tile 2 runs logical tile 1, which is the mapping t1472_physical_tile gives for
  // logical 1.
  auto const image = build_tile(2, 1, program, host_data, fixture.context);
  ASSERT_TRUE(image) << image.error().message();

  // Links again with the same per-tile symbols to learn n and the entry. This relies on equal link
  // inputs giving equal links.
  auto const linked =
      link_runtime(fixture.objects, *runtime_symbols(1, 0x70000, 0x50180), fixture.compilations, fixture.roots);
  ASSERT_TRUE(linked);
  std::size_t const n = linked->segments.size();
  EXPECT_EQ(image->physical_tile, 2u);
  EXPECT_EQ(image->entry_address, 0x4C010u);
  EXPECT_EQ(image->reserved, 0u);
  EXPECT_EQ(image->runtime_state_base, 0x58000u);
  ASSERT_EQ(image->segments.size(), 1 + n + 2 + 1 + 2);

  const Segment& stub = image->segments[0];
  EXPECT_EQ(stub.address, 0x4C010u);
  EXPECT_EQ(stub.memory_size, 8u);
  EXPECT_EQ(stub.flags, 5u);
  EXPECT_EQ(word(stub, 0), 0x19000000u | linked->entry);
  EXPECT_EQ(word(stub, 1), 0x43000000u);
  for (std::size_t i = 0; i < n; ++i) {
    const Segment& segment = image->segments[1 + i];
    EXPECT_EQ(segment.address, linked->segments[i].address);
    EXPECT_EQ(segment.memory_size, linked->segments[i].length);
    EXPECT_EQ(segment.data.size(), linked->segments[i].length);
    EXPECT_EQ(segment.flags, SegmentFlags::code);
  }
  // Logical tile 1's values: sync context 8, seed 16, the code address and the staging address.
  EXPECT_EQ(fixed_words(*image, linked->entry),
            (std::vector<std::uint32_t>{8, 0x580E0, 16, 0x70000, 0x58000, 0x50180}));

  // The row given second in program.rows (address 0x60000) comes out first, because rows are
  // ordered by address.
  EXPECT_EQ(image->segments[1 + n], (Segment{0x60000, 4, SegmentFlags::code, {7, 0, 0, 0}}));
  // The words 0xAABBCCDD and 2 appear as little-endian bytes.
  EXPECT_EQ(image->segments[2 + n], (Segment{0x61000, 8, SegmentFlags::code, {0xDD, 0xCC, 0xBB, 0xAA, 2, 0, 0, 0}}));
  EXPECT_EQ(image->segments[3 + n], host_data[0]);
  EXPECT_EQ(image->segments[4 + n], (Segment{0x70000, 8, SegmentFlags::code, program.code}));
  // 1760 is runtime_state_size (0x6E0), and the data stays four zero bytes.
  EXPECT_EQ(image->segments[5 + n], (Segment{0x58000, 1760, SegmentFlags::writable_data, {0, 0, 0, 0}}));
}

// With no code the code segment still sits second to last, just before the runtime state, with
// size 0.
TEST(BuildTile, EmptyCodeStillGetsItsSegment) {
  Fixture const fixture;
  auto const image = build_tile(0, 0, GeneratedProgram{}, {}, fixture.context);
  ASSERT_TRUE(image);
  const Segment& code = image->segments[image->segments.size() - 2];
  EXPECT_EQ(code, (Segment{0x70000, 0, SegmentFlags::code, {}}));
}

// Logical tiles 0 and 1471 must produce segments at the same addresses and sizes, even when the
// link reaches 0x5C000 or above.
TEST(BuildTile, EveryTileKeepsTheLayoutOfTileZero) {
  // Large enough that the link spills into the upper executable region.
  Fixture const fixture(0x5000);
  auto const first = build_tile(0, 0, GeneratedProgram{}, {}, fixture.context);
  auto const last = build_tile(1471, 1471, GeneratedProgram{}, {}, fixture.context);
  ASSERT_TRUE(first);
  ASSERT_TRUE(last);
  ASSERT_EQ(first->segments.size(), last->segments.size());
  bool upper = false;
  for (std::size_t i = 0; i < first->segments.size(); ++i) {
    EXPECT_EQ(first->segments[i].address, last->segments[i].address);
    EXPECT_EQ(first->segments[i].memory_size, last->segments[i].memory_size);
    EXPECT_EQ(first->segments[i].data.size(), last->segments[i].data.size());
    upper = upper || first->segments[i].address >= 0x5C000;
  }
  EXPECT_TRUE(upper);
  // Only the contents differ between the two tiles, because each tile's link uses its own symbol
  // values.
  EXPECT_NE(first->segments, last->segments);
}

// Two rows at 0x60000 trip the duplicate check, even though their lengths differ.
TEST(BuildTile, FailingTiles) {
  Fixture const fixture;
  GeneratedProgram duplicate;
  duplicate.rows = {{{1}, 0x60000}, {{2, 3}, 0x60000}};
  auto const rows = build_tile(0, 0, duplicate, {}, fixture.context);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "invalid package build: duplicate exchange-row address in one tile program");

  // An entry at 0x100000 or above does not fit one setzi: a start symbol far past its section.
  for (std::uint32_t const offset : {0xFFFF8u - 0x4C018u, 0x100000u - 0x4C018u}) {
    // The start section is placed right after the 8-byte stub, at 0x4C018, so the entry is offset
    // + 0x4C018. The first offset gives entry 0xFFFF8, which is accepted; the second gives exactly
    // 0x100000, which is rejected.
    txu_elf::ObjectWriter w;
    std::uint32_t const section = w.add_section({.name = ".text.zelvor_static_start",
                                                 .flags = txu_elf::elf::shf_alloc | txu_elf::elf::shf_execinstr,
                                                 .alignment = 8,
                                                 .data = std::vector<std::uint8_t>(8, 0)});
    w.add_symbol({.name = "zelvor_static_start",
                  .value = offset,
                  .type = txu_elf::elf::stt_func,
                  .section = static_cast<std::uint16_t>(section)});
    std::vector<std::vector<std::uint8_t>> const objects = {w.finish().value()};
    // The context keeps the fixture's addresses but links only the one-symbol object, with no
    // compilations and no roots.
    TileBuildContext context = fixture.context;
    context.objects = objects;
    context.compilations = {};
    context.runtime_roots = {};
    auto const image = build_tile(0, 0, GeneratedProgram{}, {}, context);
    // Only the entry below 0x100000 builds, and its value appears in the stub's first word.
    if (offset + 0x4C018u < 0x100000u) {
      ASSERT_TRUE(image) << image.error().message();
      EXPECT_EQ(word(image->segments[0], 0), 0x19000000u | (offset + 0x4C018u));
    } else {
      ASSERT_FALSE(image);
      EXPECT_EQ(image.error().message(), "exchange encoding failed: exchange schedule is not encodable: setzi operand");
    }
  }
}

}  // namespace
}  // namespace txu_codegen::package
