// Debug regions and symbols of linked images and generated programs.
#include "txu_codegen/package/debug_map.hpp"

#include <gtest/gtest.h>

namespace txu_codegen::package {
namespace {

using txu_package::DebugRegion;
using txu_package::DebugSymbol;

TEST(DebugMap, LinkedImageRecordsSegmentsAndTheSymbolsInsideThem) {
  txu_elf::LinkedImage image;
  // The second segment runs from 0xFFFFFFF0 to 2^32 and is clamped, which decides the fate of the
  // two high symbols.
  image.segments = {{0, 0x100, 0x4C018}, {0x100, 0x10, 0xFFFFFFF0}};
  // zelvor_b is listed before zelvor_a at one address, so the sort by name is visible; 0x58000
  // lies in no segment.
  image.symbols = {{"zelvor_static_start", 0x4C018},      {"zelvor_b", 0x4C020},      {"zelvor_a", 0x4C020},
                   {"zelvor_static_completion", 0x58000}, {"zelvor_top", 0xFFFFFFFF}, {"zelvor_high", 0xFFFFFFF4}};
  txu_package::Application application;
  // A symbol already in the application is sorted together with the new ones, which places it
  // between 0x4C020 and 0xFFFFFFF4.
  application.debug_symbols = {{"earlier", 0x4C100}};
  ASSERT_TRUE(add_linked_debug_map(application, image));

  // Linked regions use the shared debug tile, 0xFFFFFFFF here, instead of a real tile.
  std::vector<DebugRegion> const regions = {{"linked executable", 0xFFFFFFFF, 0x4C018, 0x100},
                                            {"linked executable", 0xFFFFFFFF, 0xFFFFFFF0, 0x10}};
  EXPECT_EQ(application.debug_regions, regions);
  // By address, then name; the completion word and the symbol on the clamped end stay out.
  std::vector<DebugSymbol> const symbols = {{"zelvor_static_start", 0x4C018},
                                            {"zelvor_a", 0x4C020},
                                            {"zelvor_b", 0x4C020},
                                            {"earlier", 0x4C100},
                                            {"zelvor_high", 0xFFFFFFF4}};
  EXPECT_EQ(application.debug_symbols, symbols);
}

TEST(DebugMap, GeneratedProgramRecordsCodeAndRowsWithWords) {
  txu_package::Application application;
  // A default program has neither code nor rows, so nothing is appended.
  ASSERT_TRUE(add_generated_debug_map(application, 5, 0x70000, GeneratedProgram{}));
  EXPECT_TRUE(application.debug_regions.empty());

  GeneratedProgram program;
  program.code.assign(24, 0);
  // The first row has three words and gives a 12-byte region; the second row is empty and is
  // skipped.
  program.rows = {{{1, 2, 3}, 0x60000}, {{}, 0x60100}};
  ASSERT_TRUE(add_generated_debug_map(application, 5, 0x70000, program));
  std::vector<DebugRegion> const regions = {{"generated tile program", 5, 0x70000, 24},
                                            {"exchange row", 5, 0x60000, 12}};
  EXPECT_EQ(application.debug_regions, regions);
}

}  // namespace
}  // namespace txu_codegen::package
