// Tests of program-counter symbolization from the debug map.
#include <gtest/gtest.h>

#include "txu_package/application.hpp"
#include "txu_package/testing/fixtures.hpp"

namespace txu_package {
namespace {

Application with_debug_map(std::vector<DebugSymbol> symbols, std::vector<DebugRegion> regions) {
  Application application = testing::minimal_application();
  application.debug_symbols = std::move(symbols);
  application.debug_regions = std::move(regions);
  return application;
}

TEST(SymbolizePc, TileRegions) {
  Application const application =
      with_debug_map({{.name = "zelvor_static_start", .address = 0x4C010}},
                     {{.name = "generated tile program", .tile = 3, .start = 0x4C010, .size = 0x20}});
  // A region of one tile names the location itself, whatever symbols lie below.
  EXPECT_EQ(application.symbolize_pc(3, 0x4C01C), "generated tile program+0xc");
  EXPECT_EQ(application.symbolize_pc(3, 0x4C010), "generated tile program+0x0");
  EXPECT_EQ(application.symbolize_pc(3, 0x4C030), std::nullopt);  // just past the end
  EXPECT_EQ(application.symbolize_pc(3, 0x4C00F), std::nullopt);
  EXPECT_EQ(application.symbolize_pc(4, 0x4C01C), std::nullopt);  // another tile
}

TEST(SymbolizePc, SharedRegions) {
  Application const application =
      with_debug_map({{.name = "zelvor_static_complete", .address = 0x4C100},
                      {.name = "zelvor_static_start", .address = 0x4C040},
                      {.name = "far_away", .address = 0x70000}},
                     {{.name = "per tile", .tile = 5, .start = 0x4C000, .size = 0x1000},
                      {.name = "device runtime", .tile = shared_debug_tile, .start = 0x4C018, .size = 0x3FE8}});
  EXPECT_EQ(application.symbolize_pc(3, 0x4C044), "zelvor_static_start+0x4");
  EXPECT_EQ(application.symbolize_pc(3, 0x4C120), "zelvor_static_complete+0x20");
  // Below every symbol: the region's name.
  EXPECT_EQ(application.symbolize_pc(3, 0x4C020), "device runtime+0x8");
  // The first matching region in list order wins: tile 5 has its own region there.
  EXPECT_EQ(application.symbolize_pc(5, 0x4C044), "per tile+0x44");
}

TEST(SymbolizePc, SymbolsAtOneAddressAreChosenByName) {
  DebugRegion const shared{.name = "runtime", .tile = shared_debug_tile, .start = 0x4C000, .size = 0x100};
  DebugSymbol const alpha{.name = "alpha", .address = 0x4C010};
  DebugSymbol const beta{.name = "beta", .address = 0x4C010};
  // The later symbol names the location, and the choice does not depend on the list order.
  EXPECT_EQ(with_debug_map({alpha, beta}, {shared}).symbolize_pc(0, 0x4C014), "beta+0x4");
  EXPECT_EQ(with_debug_map({beta, alpha}, {shared}).symbolize_pc(0, 0x4C014), "beta+0x4");
}

TEST(SymbolizePc, RegionEndSaturates) {
  Application const application =
      with_debug_map({}, {{.name = "top", .tile = shared_debug_tile, .start = 0xFFFFFF00, .size = 0x100}});
  EXPECT_EQ(application.symbolize_pc(0, 0xFFFFFFFE), "top+0xfe");
  EXPECT_EQ(application.symbolize_pc(0, 0xFFFFFFFF), std::nullopt);
}

}  // namespace
}  // namespace txu_package
