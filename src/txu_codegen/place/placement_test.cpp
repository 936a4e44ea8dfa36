/*
 * Tests place_with_offset, mostly through a wrapper that uses the shared default pool and the
 * whole standard window. Programs are assembled with LowProgramBuilder from blocks, kernels and
 * repeat runs on a given tile count. The tests cover argument rejection, alias and repeat errors,
 * address sharing in alias groups, alignments, whole-element placement, free ranges, error logs,
 * rounding of the interleaved mark, equality across worker counts, and which tile's error is
 * reported. Several cases assert exact addresses, so any change to placement order, best fit or
 * rounding shows up here first.
 */
#include "txu_codegen/place/placement.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "txu_codegen/place/disjoint_sets.hpp"
#include "txu_codegen/place/lifetimes.hpp"
#include "txu_codegen/place/testing/low_program_builder.hpp"
#include "txu_codegen/place/testing/placement_checker.hpp"
#include "txu_codegen/place/testing/synthetic_program.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/log.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::place {
namespace {

using low::graph::BlockOrigin;
using low::graph::BlockValueId;
using mid::layout::MemoryClass;
using testing::LowProgramBuilder;

// The entire allowed standard window as one range.
const std::vector<AddressRange> whole_standard = {{0x586E0, 0x80000}};

std::expected<Placement, PlacementError> place(const low::LowProgram& program,
                                               const std::vector<AddressRange>& ranges = whole_standard,
                                               std::uint32_t offset = 0) {
  return place_with_offset(program, ranges, offset, zelvor::WorkerPool::shared_default());
}

// Two values on tile 0 used by one kernel.
low::LowProgram small_program() {
  // One tile; both 100-byte values are standard by default, and the single kernel reads x and
  // writes y.
  LowProgramBuilder b(1);
  BlockValueId const x = b.block(0, 100);
  BlockValueId const y = b.block(0, 100);
  b.add(0, b.kernel({x}, y));
  return b.build();
}

// Table-driven. Each case expects either success or one exact error. 0x586DC lies just below
// standard_floor and 0x80004 just above standard_ceiling, and the touching case passes because a
// range may start where the previous one ends.
TEST(PlaceWithOffset, RejectsBadArguments) {
  low::LowProgram const program = small_program();
  PlacementError const bad_ranges =
      PlacementError::OutOfMemory{.tile = 0, .memory_class = MemoryClass::Txu21Standard, .bytes = 0};
  struct Case {
    const char* name;
    std::vector<AddressRange> ranges;
    std::uint32_t offset;
    std::optional<PlacementError> error;
  };
  std::vector<Case> const cases = {
      {"largest offset", whole_standard, 0x7FFF, std::nullopt},
      {"offset of a whole element", whole_standard, 0x8000, PlacementError::Overflow{}},
      {"no ranges", {}, 0, bad_ranges},
      {"below the window", {{0x586DC, 0x60000}}, 0, bad_ranges},
      {"above the window", {{0x60000, 0x80004}}, 0, bad_ranges},
      {"empty range", {{0x60000, 0x60000}}, 0, bad_ranges},
      {"out of order", {{0x70000, 0x78000}, {0x60000, 0x68000}}, 0, bad_ranges},
      {"overlapping", {{0x60000, 0x68000}, {0x67000, 0x70000}}, 0, bad_ranges},
      {"touching", {{0x60000, 0x68000}, {0x68000, 0x70000}}, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    auto const placed = place(program, c.ranges, c.offset);
    if (c.error) {
      ASSERT_FALSE(placed) << c.name;
      EXPECT_EQ(placed.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(placed) << c.name << ": " << zelvor::debug_string(placed.error());
    }
  }
  EXPECT_EQ(PlacementError(PlacementError::Overflow{}).message(), "placement arithmetic overflowed");
  EXPECT_EQ(bad_ranges.message(), "tile 0 has insufficient Txu21Standard SRAM for 0 bytes");
}

// Each case builds on a two-tile program, so an alias across tiles can be expressed.
TEST(PlaceWithOffset, RejectsBadAliasesAndRepeats) {
  struct Case {
    const char* name;
    std::function<void(LowProgramBuilder&)> build;
    PlacementError error;
    const char* message;
  };
  std::vector<Case> const cases = {
      {"alias on another tile",
       [](LowProgramBuilder& b) {
         BlockValueId const x = b.block(0, 64);
         // x is on tile 0 and the sharing value on tile 1, so unite itself rejects the pair.
         b.block(1, 64, MemoryClass::Txu21Standard, BlockOrigin::shared_storage(x));
       },
       PlacementError::IncompatibleAlias{}, "alias group crosses tile or memory-class boundaries"},
      {"alias group of two classes",
       [](LowProgramBuilder& b) {
         BlockValueId const x = b.block(0, 64);
         // Both are on tile 0 but in different classes; unite accepts them, and the later
         // per-group class check fails.
         b.block(0, 64, MemoryClass::Txu21Interleaved, BlockOrigin::in_place(x));
       },
       PlacementError::IncompatibleAlias{}, "alias group crosses tile or memory-class boundaries"},
      {"alias beyond the table",
       [](LowProgramBuilder& b) { b.block(0, 64, MemoryClass::Txu21Standard, BlockOrigin::shared_storage({7})); },
       PlacementError::InvalidAlias{7}, "shard 7 refers to an invalid alias"},
      {"iterated input without blocks",
       [](LowProgramBuilder& b) {
         low::RepeatRun run;
         // An iterated input with an empty block list is expected to fail with IteratedStride, not
         // with a separate error.
         run.iterated.push_back({{}, b.block(0, 64), 64, 0});
         b.add(0, b.repeat(run));
       },
       PlacementError::IteratedStride{}, "repeat iterated block is smaller than its required allocation"},
      {"two iterated inputs in one alias group",
       [](LowProgramBuilder& b) {
         BlockValueId const shared = b.block(0, 64);
         BlockValueId const alias = b.block(0, 64, MemoryClass::Txu21Standard, BlockOrigin::shared_storage(shared));
         low::RepeatRun run;
         // `shared` and `alias` form one alias group but are blocks of two different iterated
         // inputs, which is expected to give IteratedOverlap.
         run.iterated.push_back({{shared, b.block(0, 64)}, b.block(0, 64), 64, 0});
         run.iterated.push_back({{alias}, b.block(0, 64), 64, 0});
         b.add(0, b.repeat(run));
       },
       PlacementError::IteratedOverlap{}, "repeat iterated placement constraints overlap incompatibly"},
  };
  for (const Case& c : cases) {
    LowProgramBuilder b(2);
    c.build(b);
    auto const placed = place(b.build());
    ASSERT_FALSE(placed) << c.name;
    EXPECT_EQ(placed.error(), c.error) << c.name;
    EXPECT_EQ(placed.error().message(), c.message) << c.name;
  }
}

// Interleaved values ending anywhere past 0xE0000 round up beyond 0xE7BB0: 425,984 bytes at any
// offset, although the allocation itself fits below 0xE7BB0.
TEST(PlaceWithOffset, InterleavedMarkRoundsPastTheWindow) {
  for (std::uint32_t const offset : {0u, 4096u, 0x7FFFu}) {
    LowProgramBuilder b(1);
    // Sized so the value always ends 16 bytes past 0xE0000; at offset 0 that is 0x60010 bytes from
    // 0x80000. The expected 425,984 bytes is 0x68000, i.e. the mark rounded from 0xE0010 to
    // 0xE8000, beyond 0xE7BB0.
    std::uint32_t const bytes = 0xE0000 - (0x80000 + offset) + 16;
    BlockValueId const x = b.block(0, bytes, MemoryClass::Txu21Interleaved);
    b.add(0, b.kernel({}, x));
    auto const placed = place(b.build(), whole_standard, offset);
    ASSERT_FALSE(placed) << offset;
    EXPECT_EQ(placed.error(),
              (PlacementError::OutOfMemory{.tile = 0, .memory_class = MemoryClass::Txu21Interleaved, .bytes = 425'984}))
        << offset;
  }
}

TEST(PlaceWithOffset, SharedStorageGetsOneAddress) {
  LowProgramBuilder b(1);
  BlockValueId const a = b.block(0, 256);
  // in_place(a) puts `over` in a's group, so the two must get one address.
  BlockValueId const over = b.block(0, 256, MemoryClass::Txu21Standard, BlockOrigin::in_place(a));
  b.add(0, b.kernel({a}, over));
  // The four carried values are expected to share one address, and likewise the invariant's source
  // and argument.
  low::graph::RepeatCarried const carried{b.block(0, 128), b.block(0, 128), b.block(0, 128), b.block(0, 128)};
  low::graph::RepeatInvariant const invariant{b.block(0, 96), b.block(0, 96)};
  low::RepeatRun run;
  run.carried.push_back(carried);
  run.invariants.push_back(invariant);
  run.body.work.push_back(b.kernel({carried.argument, invariant.argument}, carried.yielded));
  b.add(0, b.repeat(run));
  // A view_alias value that nothing uses is expected to get no address, while a plain unused block
  // is still placed.
  BlockValueId const untouched_alias = b.block(0, 64, MemoryClass::Txu21Standard, BlockOrigin::view_alias());
  BlockValueId const untouched = b.block(0, 64);

  auto const placed = place(b.build());
  ASSERT_TRUE(placed) << zelvor::debug_string(placed.error());
  const auto& at = placed->addresses;
  EXPECT_EQ(at.at(a), at.at(over));
  for (BlockValueId const id : {carried.argument, carried.yielded, carried.result}) {
    EXPECT_EQ(at.at(id), at.at(carried.initial));
  }
  EXPECT_EQ(at.at(invariant.source), at.at(invariant.argument));
  EXPECT_FALSE(at.contains(untouched_alias));
  EXPECT_TRUE(at.contains(untouched));
}

// Free ranges: the standard ranges and the interleaved memory above the rounded mark, less what
// standard values took; with offset 4096 the tail starts a whole element higher.
TEST(PlaceWithOffset, FreeRangesAtTwoOffsets) {
  LowProgramBuilder b(2);
  // A 256-byte standard value on tile 0 only; tile 1 has nothing to place.
  BlockValueId const x = b.block(0, 0x100);
  b.add(0, b.kernel({}, x));
  low::LowProgram const program = b.build();
  std::vector<AddressRange> const ranges = {{0x60000, 0x61000}, {0x70000, 0x78000}};

  auto const at0 = place(program, ranges, 0);
  ASSERT_TRUE(at0);
  // Best fit puts the 256 bytes in the smaller range.
  EXPECT_EQ(at0->addresses.at(x), 0x60000u);
  using Ranges = std::vector<AddressRange>;
  // Tile 0 loses [0x60000, 0x60100). With no interleaved values, both tiles keep the tail from
  // 0x80000 up to 0xE7BB0.
  EXPECT_EQ(at0->free_ranges.at(0), (Ranges{{0x60100, 0x61000}, {0x70000, 0x78000}, {0x80000, 0xE7BB0}}));
  EXPECT_EQ(at0->free_ranges.at(1), (Ranges{{0x60000, 0x61000}, {0x70000, 0x78000}, {0x80000, 0xE7BB0}}));

  auto const at4096 = place(program, ranges, 4096);
  ASSERT_TRUE(at4096);
  // 0x88000 is 0x80000 plus 0x8000, one 32 KiB element higher.
  EXPECT_EQ(at4096->free_ranges.at(1), (Ranges{{0x60000, 0x61000}, {0x70000, 0x78000}, {0x88000, 0xE7BB0}}));
}

TEST(PlaceWithOffset, AllocationSizesAndAlignments) {
  LowProgramBuilder b(1);
  // Plain groups of alignment 0 and 2 get 4; an iterated group without alignment keeps 1.
  BlockValueId const odd = b.block(0, 3);
  BlockValueId const aligned2 = b.block(0, 5);
  low::call::KernelRequirements two;
  two.alignment = 2;
  b.add(0, b.kernel({odd}, aligned2, two));
  low::RepeatRun run;
  // Three 4,096-byte blocks at stride 4,096 are expected contiguous, with the argument at the
  // first block.
  low::graph::RepeatIterated iterated{
      {b.block(0, 4096), b.block(0, 4096), b.block(0, 4096)}, b.block(0, 4096), 4096, 0};
  run.iterated.push_back(iterated);
  run.body.work.push_back(b.kernel({iterated.argument}, b.block(0, 1)));
  b.add(0, b.repeat(run));
  // A whole-element interleaved value of 40,000 bytes.
  BlockValueId const whole_in = b.block(0, 40'000, MemoryClass::Txu21Interleaved);
  BlockValueId const whole_out = b.block(0, 40'000, MemoryClass::Txu21Interleaved);
  low::call::KernelRequirements distinct;
  distinct.distinct_elements = {{mid::operators::MemoryOperand::input(0), mid::operators::MemoryOperand::output()}};
  // 40,000 bytes exceeds one 32,768-byte element. Whole elements make it 65,536 bytes, hence
  // 0x80000 and then 0x90000.
  b.add(0, b.kernel({whole_in}, whole_out, distinct));

  auto const placed = place(b.build());
  ASSERT_TRUE(placed) << zelvor::debug_string(placed.error());
  const auto& at = placed->addresses;
  EXPECT_EQ(at.at(odd) % 4, 0u);
  EXPECT_EQ(at.at(aligned2) % 4, 0u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(at.at(iterated.blocks[i]), at.at(iterated.blocks[0]) + 4096 * i);
  EXPECT_EQ(at.at(iterated.argument), at.at(iterated.blocks[0]));
  // Both whole-element values start on 32 KiB elements, 65,536 bytes apart (both live at once).
  EXPECT_EQ(at.at(whole_in), 0x80000u);
  EXPECT_EQ(at.at(whole_out), 0x90000u);
}

TEST(PlaceWithOffset, IteratedBlockLargerThanItsStride) {
  LowProgramBuilder b(1);
  low::RepeatRun run;
  // The middle block's 4,100 bytes exceed the 4,096 stride, so IteratedStride is expected.
  run.iterated.push_back({{b.block(0, 4096), b.block(0, 4100), b.block(0, 4096)}, b.block(0, 4096), 4096, 0});
  b.add(0, b.repeat(run));
  auto const placed = place(b.build());
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(), PlacementError::IteratedStride{});
}

TEST(PlaceWithOffset, AlignmentThatIsNoPowerOfTwoNeverFits) {
  LowProgramBuilder b(1);
  BlockValueId const x = b.block(0, 64);
  low::call::KernelRequirements twelve;
  // Alignment 12 is not a power of two; the test expects a 64-byte OutOfMemory and exactly one
  // logged error.
  twelve.alignment = 12;
  b.add(0, b.kernel({}, x, twelve));
  // Records error-level log events emitted while `capture` is in scope.
  zelvor::log::Capture capture("error");
  auto const placed = place(b.build());
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(),
            (PlacementError::OutOfMemory{.tile = 0, .memory_class = MemoryClass::Txu21Standard, .bytes = 64}));
  auto const events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "tile allocation does not fit");
  EXPECT_EQ(events[0].target, "txu_codegen::place");
  EXPECT_EQ(events[0].field("alignment"), "12");
  EXPECT_EQ(events[0].field("bytes"), "64");
  EXPECT_EQ(events[0].field("class"), "Txu21Standard");
  // These fields only need to be non-empty; their values are not fixed by the test.
  for (const char* name : {"tile", "first", "last", "free", "active", "tensor_type"}) {
    EXPECT_NE(events[0].field(name), "") << name;
  }
}

TEST(PlaceWithOffset, SyntheticProgramsPlaceSoundlyWhateverTheWorkers) {
  // Separate one- and eight-worker pools must yield equal placements, and check_placement verifies
  // the serial one.
  auto one = zelvor::WorkerPool::create(1, [](std::size_t) { return std::string("place-1"); });
  auto eight = zelvor::WorkerPool::create(8, [](std::size_t i) { return "place-8-" + std::to_string(i); });
  ASSERT_TRUE(one && eight);
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    low::LowProgram const program = testing::synthetic_program(8, 120, seed);
    for (std::uint32_t const offset : {0u, 12288u}) {
      auto const serial = place_with_offset(program, whole_standard, offset, **one);
      ASSERT_TRUE(serial) << zelvor::debug_string(serial.error());
      auto const parallel = place_with_offset(program, whole_standard, offset, **eight);
      ASSERT_TRUE(parallel);
      EXPECT_TRUE(*serial == *parallel);
      testing::check_placement(program, *serial, offset);
    }
  }
}

// Lifetime order puts Q and P low and starts the whole-element W at the next element above P, so
// the interleaved mark reaches 229,376 bytes and S (212,992 bytes, too large for the standard
// range) finds only 195,504 above it. Packing W first keeps the mark at the largest simultaneous
// footprint, 186,368 bytes, and S fits above its rounded value without an ERROR event.
TEST(PlaceWithOffset, WholeElementValuesPackBelowSmallerOnesWhereLifetimeOrderRunsOut) {
  LowProgramBuilder b(1);
  BlockValueId const q = b.block(0, 18'432, MemoryClass::Txu21Interleaved);
  BlockValueId const p = b.block(0, 55'296, MemoryClass::Txu21Interleaved);
  BlockValueId const w = b.block(0, 131'072, MemoryClass::Txu21Interleaved);
  BlockValueId const s = b.block(0, 212'992);
  low::call::KernelRequirements whole_output;
  // Pairing the output with itself marks W as whole-element; each value is written by one kernel
  // and read by the next, forming the chain Q, P, W, S.
  whole_output.distinct_elements = {{mid::operators::MemoryOperand::output(), mid::operators::MemoryOperand::output()}};
  b.add(0, b.kernel({}, q));
  b.add(0, b.kernel({q}, p));
  b.add(0, b.kernel({p}, w, whole_output));
  b.add(0, b.kernel({w}, s));
  low::LowProgram const program = b.build();

  {
    zelvor::log::Capture capture("error");
    auto const placed = place(program);
    ASSERT_TRUE(placed) << zelvor::debug_string(placed.error());
    EXPECT_TRUE(capture.events().empty());
    const auto& at = placed->addresses;
    // W at the base, then P directly above, ends at 131,072 + 55,296 = 186,368 bytes. Q shares the
    // base because its last reader, the kernel writing P, runs before W is written.
    EXPECT_EQ(at.at(w), 0x80000u);
    EXPECT_EQ(at.at(p), 0x80000u + 131'072);
    EXPECT_EQ(at.at(q), 0x80000u);
    // 196,608 is 186,368 rounded up to six 32 KiB elements. S then ends at 0x80000 + 409,600,
    // below 0xE7BB0 (949,168), and it cannot fit in the 162,080-byte standard window.
    EXPECT_EQ(at.at(s), 0x80000u + 196'608);
    testing::check_placement(program, *placed, 0);
  }

  // At offset 4096 the whole-element W starts 28 KiB up, P goes above it, and packing cannot help:
  // the lifetime-ordered failure and its one event are reported.
  zelvor::log::Capture capture("error");
  // Assumes the offset pushes W high enough that packing no longer helps; the expected error is
  // the lifetime-ordered one for S.
  auto const too_big = place(program, whole_standard, 4096);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(),
            (PlacementError::OutOfMemory{.tile = 0, .memory_class = MemoryClass::Txu21Standard, .bytes = 212'992}));
  ASSERT_EQ(capture.events().size(), 1u);
  // The free list is the standard window plus the space above the mark. 753,664 is 0x80000 plus
  // 229,376, leaving 195,504 bytes up to 949,168, short of S's 212,992.
  EXPECT_EQ(capture.events()[0].field("free"), "[(362208, 524288), (753664, 949168)]");
}

// When several tiles fail, the lowest tile's error is reported.
TEST(PlaceWithOffset, LowestFailingTileIsReported) {
  LowProgramBuilder b(16);
  // Tiles 3, 7, 11 and 15 each get 0x70000 (458,752) bytes. That exceeds both the 4 KiB standard
  // range and the 424,880 bytes from 0x80000 to 0xE7BB0, so all four fail and tile 3's error is
  // expected.
  for (std::uint16_t t = 3; t < 16; t += 4) {
    BlockValueId const x = b.block(t, 0x70000);
    b.add(t, b.kernel({}, x));
  }
  auto eight = zelvor::WorkerPool::create(8, [](std::size_t i) { return "place-" + std::to_string(i); });
  ASSERT_TRUE(eight);
  std::vector<AddressRange> const small = {{0x60000, 0x61000}};
  auto const placed = place_with_offset(b.build(), small, 0, **eight);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(),
            (PlacementError::OutOfMemory{.tile = 3, .memory_class = MemoryClass::Txu21Standard, .bytes = 0x70000}));
}

}  // namespace
}  // namespace txu_codegen::place
