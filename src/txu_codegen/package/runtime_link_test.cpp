// Runtime symbol values, runtime links, the end of a linked image and its reservation.
#include "txu_codegen/package/runtime_link.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "txu_codegen/package/testing/runtime_objects.hpp"
#include "zelvor/little_endian.hpp"

namespace txu_codegen::package {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// The table is a std::map, so entries come back in name order, not table order; at tile 0 the sync
// context is 0 × 8 = 0 and the PRNG seed is 0 × 8 + 8 = 8.
TEST(RuntimeSymbols, GivesTheSixValuesAndRejectsOverflowingTiles) {
  auto const placeholder = runtime_symbols(0, 0, 0);
  ASSERT_TRUE(placeholder);
  EXPECT_THAT(
      *placeholder,
      ElementsAre(Pair("zelvor_static_completion", 0x58000u), Pair("zelvor_static_host_staging", 0u),
                  Pair("zelvor_static_prng_seed", 8u), Pair("zelvor_static_program", 0u),
                  Pair("zelvor_static_worker_stack_base", 0x580E0u), Pair("zelvor_static_worker_sync_context", 0u)));

  // 0x1FFFFFFE is the largest tile accepted: 0x1FFFFFFE × 8 = 0xFFFFFFF0 and 0xFFFFFFF0 + 8 =
  // 0xFFFFFFF8 both fit 32 bits, and the two addresses pass through unchanged.
  auto const last = runtime_symbols(0x1FFFFFFE, 0x70000, 0x50180);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->at("zelvor_static_worker_sync_context"), 0xFFFFFFF0u);
  EXPECT_EQ(last->at("zelvor_static_prng_seed"), 0xFFFFFFF8u);
  EXPECT_EQ(last->at("zelvor_static_program"), 0x70000u);
  EXPECT_EQ(last->at("zelvor_static_host_staging"), 0x50180u);

  struct Case {
    std::uint32_t tile;
    const char* message;
  };
  // The two messages tell which step overflowed: 0x1FFFFFFF × 8 = 0xFFFFFFF8 still fits but adding
  // 8 reaches 0x100000000, while 0x20000000 × 8 is already 0x100000000, as is any larger tile.
  for (const Case& c : {Case{0x1FFFFFFF, "invalid package build: PRNG seed overflow"},
                        Case{0x20000000, "invalid package build: tile index overflow"},
                        Case{0xFFFFFFFF, "invalid package build: tile index overflow"}}) {
    auto const result = runtime_symbols(c.tile, 0, 0);
    ASSERT_FALSE(result) << c.tile;
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// Only the symbol list differs between these compilations, and the link takes its kernel roots
// from it.
kernel::build::KernelCompilation compilation(std::vector<std::string> symbols) {
  return {"gemm.S", "gemm", {}, std::move(symbols)};
}

TEST(LinkRuntime, RootsAreTheCallersThenThePlansAndFixedSymbolsAreRelocated) {
  std::vector<kernel::build::KernelCompilation> const compilations = {compilation({"zelvor_k0", "zelvor_k1"}),
                                                                      compilation({"zelvor_k2"})};
  std::vector<std::string> const roots = {"zelvor_static_copy_u32", "zelvor_static_complete"};
  auto const options = runtime_link_options(*runtime_symbols(3, 0x60000, 0x50180), compilations, roots);
  EXPECT_THAT(options.root_symbols,
              ElementsAre("zelvor_static_copy_u32", "zelvor_static_complete", "zelvor_k0", "zelvor_k1", "zelvor_k2"));
  // The lower region ends where the host exchange aperture starts (0x50000), and the upper one
  // runs from the end of runtime state (0x5C000) to the end of executable memory (0x80000).
  EXPECT_THAT(options.executable_regions, ElementsAre(Pair(0x4C018u, 0x50000u), Pair(0x5C000u, 0x80000u)));
  EXPECT_EQ(options.entry_symbol, "zelvor_static_start");
  EXPECT_EQ(options.relocation_base, 0x4C000u);

  // Each routine refers to the next, so nothing reaches the first.
  std::vector<std::string> const routines = {"zelvor_static_unused", "zelvor_static_complete",
                                             "zelvor_static_copy_u32"};
  std::vector<std::string> const kernel_names = {"zelvor_k0", "zelvor_k1", "zelvor_k2"};
  // The runtime object comes first; the kernel object defines all three kernel symbols and needs
  // zelvor_static_complete from the runtime.
  std::vector<std::vector<std::uint8_t>> const objects = {testing::runtime_object(routines),
                                                          testing::kernel_object(kernel_names)};
  auto const image = link_runtime(objects, *runtime_symbols(3, 0x60000, 0x50180), compilations, roots);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->entry, image->symbols.at("zelvor_static_start"));
  EXPECT_TRUE(image->symbols.contains("zelvor_k2"));
  // zelvor_static_unused drops out because no root, entry or kept routine refers to it, while
  // zelvor_k2 is kept as a root.
  EXPECT_FALSE(image->symbols.contains("zelvor_static_unused"));
  // The entry routine's first six words hold the fixed values in table order.
  std::span<const std::uint8_t> const bytes = image->bytes;
  // The entry's offset in the image is the first segment's image offset plus the entry's distance
  // from that segment's address.
  auto const entry_offset = image->segments.front().image_offset + (image->entry - image->segments.front().address);
  std::vector<std::uint32_t> words;
  for (std::uint32_t i = 0; i < 6; ++i) words.push_back(zelvor::little_endian::load_u32(bytes, entry_offset + 4 * i));
  // For tile 3: sync context 3 × 8 = 24, PRNG seed 24 + 8 = 32, then the program, completion and
  // staging addresses as given.
  EXPECT_THAT(words, ElementsAre(24u, 0x580E0u, 32u, 0x60000u, 0x58000u, 0x50180u));

  // A root that no object defines fails the link; the ELF error is kept as the error's variant and
  // named in its message.
  auto const missing =
      link_runtime(objects, *runtime_symbols(0, 0, 0), compilations, std::vector<std::string>{"zelvor_static_absent"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::holds_alternative<txu_elf::ElfError>(missing.error().variant));
  EXPECT_TRUE(missing.error().message().starts_with("ELF processing failed: ")) << missing.error().message();
}

// Segments here read {image offset, size, address}: 0x4C018 + 0x100 = 0x4C118 and 0x5C000 + 0x40 =
// 0x5C040, so the higher end wins whichever segment comes first.
TEST(LinkRuntime, LinkedEndIsTheHighestSegmentEnd) {
  using Segment = txu_elf::LinkedSegment;
  Segment const lower{0, 0x100, 0x4C018};
  Segment const upper{0x100, 0x40, 0x5C000};
  EXPECT_EQ(linked_end(std::vector{lower, upper}).value(), 0x5C040u);
  EXPECT_EQ(linked_end(std::vector{upper, lower}).value(), 0x5C040u);

  // No segments, an end of 0xFFFFFFF0 + 0x10 = 0x100000000 past 32 bits, and a size of 2^32 all
  // give the same error.
  for (const auto& segments : {std::vector<Segment>{}, std::vector{lower, Segment{0, 0x10, 0xFFFFFFF0}},
                               std::vector{Segment{0, 0x100000000ull, 0}}}) {
    auto const end = linked_end(segments);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), "invalid package build: linked runtime has no valid segments");
  }
  EXPECT_EQ(linked_end(std::vector{Segment{0, 0xF, 0xFFFFFFF0}}).value(), 0xFFFFFFFFu);
}

TEST(LinkRuntime, ReservesEverySegmentAndStopsAtTheFirstFailure) {
  using Segment = txu_elf::LinkedSegment;
  memory::TileMemoryMap map;
  ASSERT_TRUE(reserve_linked_image(map, std::vector{Segment{0, 0x100, 0x4C018}, Segment{0x100, 0x40, 0x5C000}},
                                   "linked runtime and kernels"));
  // One allocation per segment; the second is the upper segment's [0x5C000, 0x5C040).
  ASSERT_EQ(map.allocations().size(), 2u);
  EXPECT_EQ(map.allocations()[1].name, "linked runtime and kernels");
  EXPECT_EQ(map.allocations()[1].start, 0x5C000u);
  EXPECT_EQ(map.allocations()[1].end, 0x5C040u);

  // Segments are reserved in order: 0x60000 succeeds, 0x5C020 overlaps [0x5C000, 0x5C040) and
  // fails, and 0x61000 is never tried, so the map grows from two allocations to three.
  auto const overlapping = reserve_linked_image(
      map, std::vector{Segment{0, 0x10, 0x60000}, Segment{0, 0x10, 0x5C020}, Segment{0, 0x10, 0x61000}}, "again");
  ASSERT_FALSE(overlapping);
  EXPECT_TRUE(std::holds_alternative<PackageBuildError::Invalid>(overlapping.error().variant));
  EXPECT_EQ(map.allocations().size(), 3u);

  // 0xFFFFFFF0 + 0x20 does not fit 32 bits and is a range overflow, while a size of 2^32 fails
  // earlier as an integer conversion.
  auto const wrapping = reserve_linked_image(map, std::vector{Segment{0, 0x20, 0xFFFFFFF0}}, "x");
  ASSERT_FALSE(wrapping);
  EXPECT_EQ(wrapping.error().message(), "invalid package build: linked runtime segment range overflow");
  auto const long_segment = reserve_linked_image(map, std::vector{Segment{0, 0x100000000ull, 0}}, "x");
  ASSERT_FALSE(long_segment);
  EXPECT_TRUE(std::holds_alternative<IntegerConversionError>(long_segment.error().variant));
}

}  // namespace
}  // namespace txu_codegen::package
