// Packages of hand-built tile programs: argument checks, row collection, collisions, reservations,
// the package's bindings and images, and idle programs run to completion under the interpreter.
#include "txu_codegen/package/tile_program_package.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "txu_codegen/package/testing/sdk.hpp"
#include "txu_codegen/testing/tile_interpreter.hpp"
#include "txu_package/segment_flags.hpp"

namespace txu_codegen::package {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// The number of T1472 logical tiles, which is also the number of programs a package needs.
constexpr std::size_t tiles = 1472;

// Each program has tile == index and no steps, the smallest input check_programs_and_data accepts.
std::vector<TileProgram> idle_programs() {
  std::vector<TileProgram> programs(tiles);
  for (std::size_t i = 0; i < tiles; ++i) programs[i].tile = static_cast<std::uint16_t>(i);
  return programs;
}

// Zero words give an empty row, which the package build rejects.
TileStep exchange_at(std::uint32_t address, std::size_t words) {
  ExchangeStep step;
  step.address = address;
  // An idle row is the return word alone; a longer one is active.
  step.words.assign(words, 0);
  if (words > 0) step.words.back() = exchange_return_word;
  step.active = words > 1;
  return step;
}

TileStep call(std::string symbol, std::vector<std::uint32_t> arguments = {}) {
  return ComputeStep{std::move(symbol), TileAddress::fixed(0), {}, std::move(arguments), {}, {}};
}

class TileProgramPackage : public ::testing::Test {
 protected:
  // Skips when the SDK is not built, and points kernel builds at a temporary cache.
  void SetUp() override {
    if (!testing::sdk_available()) GTEST_SKIP() << "the stand-in SDK has not been built";
    testing::TemporaryKernelCache::use();
  }

  std::expected<txu_package::Application, PackageBuildError> build(
      std::span<const TileProgram> programs, std::span<const TileProgramData> data = {},
      std::span<const txu_package::Binding> bindings = {}) {
    return build_tile_program_package(programs, data, bindings, testing::sdk_toolchain(),
                                      testing::device_directory() / "static_runtime.S");
  }

  // Gives "ok" on success so that success and each error message can be compared as one string.
  std::string error_of(std::span<const TileProgram> programs, std::span<const TileProgramData> data = {},
                       std::span<const txu_package::Binding> bindings = {}) {
    auto const result = build(programs, data, bindings);
    return result ? std::string("ok") : result.error().message();
  }
};

// A 4-word row at 0x60000 ends at 0x60010, and the 10-word row in the repeat body extends it to
// 0x60028. The zero-word row at 0x61000 ends where it starts. Symbols follow "first" in step
// order, with the repeat body's symbol at its place.
TEST(TileProgramPackageRows, CollectsRowsAndSymbolsThroughRepeats) {
  std::map<std::uint32_t, std::uint32_t> rows;
  RepeatStep repeat;
  repeat.body = {exchange_at(0x60000, 10), call("zelvor_static_worker_delay")};
  std::vector<TileStep> const steps = {exchange_at(0x60000, 4), call("zelvor_static_copy_u32"), repeat,
                                       exchange_at(0x61000, 0)};
  ASSERT_TRUE(collect_exchange_rows(rows, steps));
  EXPECT_THAT(rows, ElementsAre(Pair(0x60000u, 0x60028u), Pair(0x61000u, 0x61000u)));
  std::vector<std::string> symbols = {"first"};
  collect_compute_symbols(symbols, steps);
  EXPECT_THAT(symbols, ElementsAre("first", "zelvor_static_copy_u32", "zelvor_static_worker_delay"));

  // 0xFFFFFFF8 plus 16 bytes wraps past 2^32.
  std::vector<TileStep> const wrapping = {exchange_at(0xFFFFFFF8, 4)};
  auto const overflow = collect_exchange_rows(rows, wrapping);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "invalid package build: exchange row range overflow");
}

TEST_F(TileProgramPackage, RejectsProgramsAndDataBeforeCompiling) {
  auto programs = idle_programs();
  std::string const order =
      "invalid package build: finalized tile programs must cover every T1472 logical tile in order";
  // Passing 1471 programs fails, and so does swapping programs 5 and 6. The swap is undone so
  // later checks see a valid list.
  EXPECT_EQ(error_of(std::span(programs).first(tiles - 1)), order);
  std::swap(programs[5], programs[6]);
  EXPECT_EQ(error_of(programs), order);
  std::swap(programs[5], programs[6]);

  std::string const bad_data = "invalid package build: tile-program data has an invalid tile or empty payload";
  // Tile 1472 is out of range, the next block has an empty payload, and two bytes at 0xFFFFFFFF
  // overflow.
  EXPECT_EQ(error_of(programs, std::vector<TileProgramData>{{{1}, 0x60000, 1472}}), bad_data);
  EXPECT_EQ(error_of(programs, std::vector<TileProgramData>{{{}, 0x60000, 3}}), bad_data);
  EXPECT_EQ(error_of(programs, std::vector<TileProgramData>{{{1, 2}, 0xFFFFFFFF, 3}}),
            "invalid package build: tile data range overflow");
}

TEST_F(TileProgramPackage, DataMustNotShareBytesWithItsTilesRows) {
  auto programs = idle_programs();
  programs[3].steps = {exchange_at(0x60010, 4)};  // [0x60010, 0x60020)
  std::vector<std::uint8_t> const eight(8, 0xAB);
  // The one-byte block at 0x60000 clears the row, but [0x6000C,0x60014) overlaps the row
  // [0x60010,0x60020) on tile 3.
  EXPECT_EQ(error_of(programs, std::vector<TileProgramData>{{{0}, 0x60000, 3}, {eight, 0x6000C, 3}}),
            "invalid package build: tile 3 data at 0x6000c..0x60014 overlaps exchange row 0x60010..0x60020");
  // Tile 3's block [0x60008,0x60010) ends exactly where the row starts. Tile 4's block is not
  // compared with tile 3's row, so the build passes.
  EXPECT_EQ(error_of(programs, std::vector<TileProgramData>{{eight, 0x60008, 3}, {eight, 0x6000C, 4}}), "ok");

  // Memory the runtime holds.
  std::string const aperture =
      "invalid package build: tile-memory region tile-local data or exchange rows at 0x57ffc..0x58004 overlaps another "
      "allocation";
  // [0x57FFC,0x58004) reaches the runtime state at 0x58000; 0x4C018 lies inside the linked
  // runtime.
  EXPECT_EQ(error_of(idle_programs(), std::vector<TileProgramData>{{eight, 0x57FFC, 0}}), aperture);
  auto const linked = error_of(idle_programs(), std::vector<TileProgramData>{{eight, 0x4C018, 0}});
  EXPECT_THAT(linked, ::testing::HasSubstr("overlaps another allocation"));

  auto empty_row = idle_programs();
  empty_row[0].steps = {exchange_at(0x60000, 0)};
  EXPECT_EQ(error_of(empty_row),
            "invalid package build: invalid tile-memory request for tile-local data or exchange rows");

  // An unknown routine becomes a root, so the runtime link fails on it.
  auto undefined = idle_programs();
  undefined[9].steps = {call("zelvor_static_undefined")};
  EXPECT_EQ(error_of(undefined), "ELF processing failed: link error: missing retained symbol zelvor_static_undefined");
}

// Logical tile 1 calls a routine with one argument. Logical tile 1 also gets a data block, and the
// caller adds one output.
TEST_F(TileProgramPackage, HoldsEveryTileTheFixedBindingsAndTheCallersOutputs) {
  auto programs = idle_programs();
  programs[1].steps = {call("zelvor_static_worker_delay", {100})};
  std::vector<TileProgramData> const data = {{{1, 2, 3, 4}, 0x70000, 1}};
  std::vector<txu_package::Binding> const bindings = {{"probe", "u32", {1}, {{2, 0x70000, 0, 4}}}};
  auto const application = build(programs, data, bindings);
  ASSERT_TRUE(application) << application.error().message();

  ASSERT_EQ(application->tiles.size(), tiles);
  for (std::size_t p = 0; p < tiles; ++p) EXPECT_EQ(application->tiles[p].physical_tile, p);
  std::vector<std::string> outputs;
  for (const auto& binding : application->outputs) outputs.push_back(binding.name);
  // completion comes first, then the caller's output, then the run finish added last.
  EXPECT_THAT(outputs, ElementsAre("completion", "probe", "run-finish"));
  ASSERT_EQ(application->inputs.size(), 1u);
  EXPECT_EQ(application->inputs[0], (txu_package::Binding{"run-gate", "u32", {1}, {{0, 0x58004, 0, 4}}}));
  EXPECT_EQ(application->outputs.back(), (txu_package::Binding{"run-finish", "u32", {1}, {{0, 0x58008, 0, 4}}}));
  EXPECT_EQ(application->outputs.front(), (txu_package::Binding{"completion", "u32", {1}, {{0, 0x58000, 0, 4}}}));
  ASSERT_EQ(application->entry_points.size(), 1u);
  EXPECT_EQ(application->entry_points[0].name, "run");
  EXPECT_TRUE(application->weights.empty());
  EXPECT_TRUE(application->profile_tiles.empty());

  // Logical tile 1 runs on physical tile 2 and carries the data block as writable data.
  const auto& image = application->tiles[2];
  auto const block = std::ranges::find(image.segments, 0x70000u, &txu_package::Segment::address);
  ASSERT_NE(block, image.segments.end());
  EXPECT_EQ(*block, (txu_package::Segment{0x70000, 4, txu_package::SegmentFlags::writable_data, {1, 2, 3, 4}}));

  // Equal inputs give equal packages.
  auto const again = build(programs, data, bindings);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *application);

  // Each fixed binding name, when reused by the caller, is rejected as a duplicate.
  for (const char* name : {"completion", "run-gate", "run-finish"}) {
    std::vector<txu_package::Binding> const clashing = {{name, "u32", {1}, {{2, 0x70000, 0, 4}}}};
    EXPECT_EQ(error_of(programs, data, clashing),
              fmt::format("package construction failed: invalid package: empty or duplicate binding {}", name));
  }
}

// Each tile's generated code is found through its debug region. It is run from that address with
// the debug symbols. An idle program must finish with no exchange entry in its trace.
TEST_F(TileProgramPackage, IdleProgramsRunToCompletion) {
  auto const application = build(idle_programs());
  ASSERT_TRUE(application) << application.error().message();
  SymbolMap symbols;
  for (const auto& symbol : application->debug_symbols) symbols.emplace(symbol.name, symbol.address);
  for (const auto& image : application->tiles) {
    auto const region = std::ranges::find_if(application->debug_regions, [&](const txu_package::DebugRegion& r) {
      return r.name == "generated tile program" && r.tile == image.physical_tile;
    });
    ASSERT_NE(region, application->debug_regions.end());
    auto const code = std::ranges::find(image.segments, region->start, &txu_package::Segment::address);
    ASSERT_NE(code, image.segments.end());
    GeneratedProgram program;
    program.code = code->data;
    auto const trace = txu_codegen::testing::interpret(program, symbols, region->start);
    ASSERT_TRUE(trace) << "tile " << image.physical_tile << ": " << trace.error();
    for (const auto& entry : trace->entries) {
      EXPECT_FALSE(entry.what.starts_with("exchange 0x")) << entry.what;
    }
  }
}

}  // namespace
}  // namespace txu_codegen::package
