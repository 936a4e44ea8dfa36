// Package assembly: a tile's image from its place in the walk, and the application filled in order
// from the parts of either package kind.
#include "txu_codegen/package/application_parts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "txu_codegen/package/testing/runtime_objects.hpp"
#include "txu_package/segment_flags.hpp"

namespace txu_codegen::package {
namespace {

using ::testing::ElementsAreArray;
using txu_package::DebugRegion;
using txu_package::Segment;
using txu_package::SegmentFlags;

// Physical tile 1 holds a host program, an empty one and a host data block.
std::vector<std::vector<Segment>> const data_segments = {{},
                                                         {{0x50008, 16, SegmentFlags::code, {}},
                                                          {0x50100, 0, SegmentFlags::code, {}},
                                                          {0x60000, 8, SegmentFlags::read_only_data, {}}},
                                                         {}};

// Walked k-th, generated program k has 4(k + 1) bytes of code.
std::vector<GeneratedProgram> generated_programs() {
  // Code sizes of 4, 8 and 12 bytes show which program landed in which debug region.
  std::vector<GeneratedProgram> generated(3);
  for (std::size_t k = 0; k < generated.size(); ++k) generated[k].code.assign(4 * (k + 1), 0);
  return generated;
}

// Walk position 0 maps to physical tile 1 and logical tile 2, so the image must equal build_tile
// fed generated[0], physical tile 1's segments and logical tile 2.
TEST(AssemblyTiles, BuildsAnImageFromItsPlaceInTheWalk) {
  std::vector<std::string> const roots = {"zelvor_static_complete"};
  std::vector<std::vector<std::uint8_t>> const objects = {testing::runtime_object(roots)};
  std::vector<GeneratedProgram> const generated = generated_programs();
  AssemblyTiles tiles;
  // The walk, the physical and the logical tile differ for every tile.
  tiles.order = {{1, 2}, {2, 0}, {0, 1}};
  tiles.generated = generated;
  tiles.data_segments = data_segments;
  tiles.context = {objects, {}, roots, 0x70000, 0x50180};
  auto const image = build_tile_image(tiles, 0);
  ASSERT_TRUE(image) << image.error().message();
  auto const expected = build_tile(1, 2, generated[0], data_segments[1], tiles.context);
  ASSERT_TRUE(expected);
  EXPECT_EQ(*image, *expected);
}

// A fixed image for the given physical tile; only the tile number varies.
txu_package::TileImage image(std::uint32_t tile) {
  return {tile, 0x4C010, 0, 0x58000, {{0x58000, 0x6E0, SegmentFlags::writable_data, {0, 0, 0, 0}}}};
}

struct Assembly {
  txu_elf::LinkedImage linked;
  std::vector<GeneratedProgram> generated = generated_programs();
  txu_package::Binding output{"output.0", "f16", {2}, {{1, 0x60000, 0, 4}}};

  Assembly() {
    // The linked segment at 0x4C018, 0x10 bytes long, becomes the leading linked executable debug
    // region.
    linked.segments = {{0, 0x10, 0x4C018}};
    linked.symbols = {{"zelvor_static_start", 0x4C018}};
  }

  ApplicationParts parts(std::vector<TileAssignment> order) const {
    ApplicationParts parts;
    parts.tiles.order = std::move(order);
    parts.tiles.generated = generated;
    parts.tiles.data_segments = data_segments;
    parts.tiles.context.code_address = 0x70000;
    // Images are given out of physical order, so the sort during assembly is observed.
    parts.images = {image(2), image(0), image(1)};
    parts.linked = &linked;
    parts.bindings.outputs = {output};
    parts.host_exchange.pages = {{0, 4096}};
    return parts;
  }
};

// The two package kinds differ only in their parts: the walk gives the order of the per-tile debug
// map, which names host programs only when asked, and "completion" goes last or first.
TEST(AssembleApplication, FillsTheApplicationInTheOrderThePartsGive) {
  struct Case {
    const char* kind;
    std::vector<TileAssignment> order;
    bool names_host_programs;
    CompletionOutput completion;
    std::vector<DebugRegion> tile_regions;
  };
  // The compiled walk 0, 1, 2 gives code sizes 4, 8, 12 to physical tiles 0, 1, 2 and names tile
  // 1's 16-byte host program. The tile-program walk visits physical 2 before 1, so tile 2 gets 8
  // bytes and no host programs appear.
  std::vector<Case> const cases = {
      {"compiled",
       {{0, 0}, {1, 2}, {2, 1}},
       true,
       CompletionOutput::Last,
       {{"generated tile program", 0, 0x70000, 4},
        {"generated tile program", 1, 0x70000, 8},
        {"host exchange program", 1, 0x50008, 16},
        {"generated tile program", 2, 0x70000, 12}}},
      {"tile-program",
       {{0, 0}, {2, 1}, {1, 2}},
       false,
       CompletionOutput::First,
       {{"generated tile program", 0, 0x70000, 4},
        {"generated tile program", 2, 0x70000, 8},
        {"generated tile program", 1, 0x70000, 12}}},
  };
  Assembly const assembly;
  // The expected completion binding sits at 0x58000, so this test depends on runtime_state_address
  // having that value.
  txu_package::Binding const completion{"completion", "u32", {1}, {{0, 0x58000, 0, 4}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    ApplicationParts parts = assembly.parts(c.order);
    parts.names_host_programs = c.names_host_programs;
    parts.completion = c.completion;
    auto const application = assemble_application(std::move(parts));
    ASSERT_TRUE(application) << application.error().message();

    std::vector<std::uint32_t> tiles;
    for (const auto& tile : application->tiles) tiles.push_back(tile.physical_tile);
    EXPECT_THAT(tiles, ElementsAreArray({0u, 1u, 2u}));
    std::vector<DebugRegion> regions = {{"linked executable", 0xFFFFFFFF, 0x4C018, 0x10}};
    regions.insert(regions.end(), c.tile_regions.begin(), c.tile_regions.end());
    EXPECT_EQ(application->debug_regions, regions);
    // Completion is appended after, or inserted before, the single output.
    auto const outputs = c.completion == CompletionOutput::Last ? std::vector{assembly.output, completion}
                                                                : std::vector{completion, assembly.output};
    EXPECT_EQ(application->outputs, outputs);
    // Exactly one entry point, run, is set whatever the parts.
    ASSERT_EQ(application->entry_points.size(), 1u);
    EXPECT_EQ(application->entry_points[0].name, "run");
  }

  // An input named completion clashes with the added output, so validation rejects the whole
  // application.
  ApplicationParts clashing = assembly.parts({{0, 0}, {1, 1}, {2, 2}});
  clashing.bindings.inputs = {{"completion", "u32", {1}, {{1, 0x60000, 0, 4}}}};
  auto const rejected = assemble_application(std::move(clashing));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message(),
            "package construction failed: invalid package: empty or duplicate binding completion");
}

}  // namespace
}  // namespace txu_codegen::package
