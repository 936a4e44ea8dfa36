// The support-memory layout of compiled packages and its limits.
#include "txu_codegen/package/package_layout.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zelvor/log.hpp"

namespace txu_codegen::package {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// The second segment leaves the layout's linked end at 0x5C200, which every expectation below
// counts from.
std::vector<txu_elf::LinkedSegment> const linked = {{0, 0x100, 0x4C018}, {0x100, 0x200, 0x5C000}};

// Gives "ok" on success or the error message, so success and the exact failure text are checked in
// one expectation.
template <class T>
std::string error_text(const std::expected<T, PackageBuildError>& result) {
  return result ? std::string("ok") : result.error().message();
}

// A region content of `bytes` wherever it goes; the addresses it was measured at go to `at`.
MeasureRegion measured(std::uint32_t bytes, std::vector<std::uint32_t>* at = nullptr) {
  // The size does not depend on the address; the pointer is copied into the lambda, so the vector
  // must outlive the measure.
  return [=](std::uint32_t address) -> std::expected<std::uint32_t, PackageBuildError> {
    if (at != nullptr) at->push_back(address);
    return bytes;
  };
}

TEST(PackageAssemblyLayout, ReservesTheSupportRegionsInOrder) {
  auto layout = reserve_package_runtime(linked);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->linked_end, 0x5C200u);
  std::vector<std::string> names;
  for (const auto& allocation : layout->map.allocations()) names.push_back(allocation.name);
  EXPECT_THAT(names, ElementsAre("linked runtime and kernels", "linked runtime and kernels", "host exchange aperture",
                                 "runtime state"));

  // 5 slots * 4 bytes = 20 bytes, at the first free 16 KiB boundary the map offers.
  ASSERT_TRUE(reserve_profile_storage(*layout, 5));
  EXPECT_EQ(layout->profile_base, 0x60000u);
  EXPECT_EQ(layout->profile_bytes, 20u);
  // The row tables take the next 16 KiB granule after the profile samples.
  ASSERT_TRUE(reserve_row_tables(*layout, 100));
  EXPECT_EQ(layout->row_table_base, 0x64000u);
  EXPECT_EQ(layout->planned_row_bytes, 100u);
  // The reservation ends at 0x68000, and the 64 bytes held back are left out of the capacity.
  EXPECT_EQ(layout->row_capacity_end, 0x68000u - 64);
  EXPECT_EQ(layout->row_table_capacity(), 0x4000u - 64);

  std::vector<std::uint32_t> host_base;
  ASSERT_TRUE(reserve_host_programs(*layout, measured(0x30, &host_base)));
  // Measured exactly once, at the linked end, because the candidate was free and the region did
  // not move.
  EXPECT_THAT(host_base, ElementsAre(0x5C200u));
  EXPECT_EQ(layout->host_base, 0x5C200u);
  EXPECT_EQ(layout->host_program_bytes, 0x30u);
  std::vector<std::uint32_t> code;
  ASSERT_TRUE(reserve_generated_code(*layout, measured(0x100, &code)));
  // The code candidate is the host base plus the 0x30 host bytes.
  EXPECT_THAT(code, ElementsAre(0x5C230u));
  EXPECT_EQ(layout->code_address, 0x5C230u);
  // Everything below 0x68000 in the data window is taken by the linked image, the runtime regions,
  // the profile samples and the row tables.
  EXPECT_THAT(standard_ranges(*layout), ElementsAre(Pair(0x68000u, 0x80000u)));

  zelvor::log::Capture const capture("txu_codegen::package=info,off");
  report_package_layout(*layout, standard_ranges(*layout));
  auto const events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "allocated package support memory");
  EXPECT_EQ(events[0].field("linked_end"), std::to_string(0x5C200));
  EXPECT_EQ(events[0].field("exchange_table_bytes"), "100");
  EXPECT_EQ(events[0].field("generated_code_bytes"), "256");
}

// With zero sizes the map's allocation count is unchanged, and the host and code addresses stay at
// the linked end.
TEST(PackageAssemblyLayout, WithoutRowsHostProgramsOrCodeNothingIsReserved) {
  auto layout = reserve_package_runtime(linked);
  ASSERT_TRUE(layout);
  std::size_t const reserved = layout->map.allocations().size();
  ASSERT_TRUE(reserve_row_tables(*layout, 0));
  EXPECT_FALSE(layout->row_tables);
  EXPECT_EQ(layout->row_table_base, 0x586E0u);
  EXPECT_EQ(layout->row_table_capacity(), 0u);
  ASSERT_TRUE(reserve_host_programs(*layout, measured(0)));
  EXPECT_EQ(layout->host_base, 0x5C200u);
  ASSERT_TRUE(reserve_generated_code(*layout, measured(0)));
  EXPECT_EQ(layout->code_address, 0x5C200u);
  EXPECT_EQ(layout->map.allocations().size(), reserved);
  // An end 4 bytes below the base is reported as underflow rather than wrapping to a huge size.
  EXPECT_EQ(error_text(host_program_bytes(0x5C200, 0x5C1FC)), "invalid package build: host program size underflow");
  // Nothing to check without row tables.
  zelvor::log::Capture const capture("txu_codegen::package=debug,off");
  // Even the largest end passes, and no debug event is logged, because the check returns before it
  // logs.
  EXPECT_EQ(error_text(check_final_row_tables(*layout, 0xFFFFFFFF)), "ok");
  EXPECT_TRUE(capture.events().empty());
}

// Each final check passes at exactly the reserved size and fails one byte beyond it.
TEST(PackageAssemblyLayout, FinalSizesPassAtTheirLimitsAndFailOneByteBeyond) {
  auto layout = reserve_package_runtime(linked);
  ASSERT_TRUE(layout);
  ASSERT_TRUE(reserve_row_tables(*layout, 100));
  ASSERT_TRUE(reserve_host_programs(*layout, measured(0x30)));
  ASSERT_TRUE(reserve_generated_code(*layout, measured(0x100)));

  EXPECT_EQ(error_text(check_final_host_programs(*layout, 0x5C230)), "ok");
  EXPECT_EQ(error_text(check_final_host_programs(*layout, 0x5C231)),
            "invalid package build: host program grew after tensor placement: reserved 48, requires 49 bytes");
  EXPECT_EQ(error_text(check_final_host_programs(*layout, 0x5C1FF)),
            "invalid package build: host program end precedes its base");

  zelvor::log::Capture const capture("txu_codegen::package=debug,off");
  EXPECT_EQ(error_text(check_final_row_tables(*layout, layout->row_capacity_end)), "ok");
  // The capacity is 0x68000 - 64 - 0x64000 = 16320 bytes, so one byte past the capacity end
  // requires 16321.
  EXPECT_EQ(error_text(check_final_row_tables(*layout, layout->row_capacity_end + 1)),
            "invalid package build: final exchange rows require 16321 bytes; planned 100, reserved capacity 16320");
  auto const events = capture.events();
  // Two events, because the check logs before it compares, so the failing call logs as well.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "checked final exchange table capacity");
  EXPECT_EQ(events[0].level, zelvor::log::Level::Debug);
  EXPECT_EQ(events[0].field("planned_bytes"), "100");
  EXPECT_EQ(events[0].field("final_bytes"), "16320");
  EXPECT_EQ(events[0].field("capacity_bytes"), "16320");

  // Only the longest program counts; 0x100 bytes equals the sized code_bytes.
  std::vector<GeneratedProgram> generated(2);
  generated[1].code.assign(0x100, 0);
  EXPECT_EQ(error_text(check_final_code(*layout, generated)), "ok");
  generated[0].code.assign(0x101, 0);
  EXPECT_EQ(error_text(check_final_code(*layout, generated)),
            "invalid package build: generated tile code exceeded its planned allocation");

  auto overflowing = reserve_package_runtime(linked);
  // 0x40000000 slots pass the 32-bit conversion but exceed the 0x3FFFFFFF bound; 2^32 slots fail
  // the conversion first.
  EXPECT_EQ(error_text(reserve_profile_storage(*overflowing, 0x40000000)),
            "invalid package build: profile storage size overflow");
  auto const integer = reserve_profile_storage(*overflowing, std::uint64_t{1} << 32);
  ASSERT_FALSE(integer);
  EXPECT_TRUE(std::holds_alternative<IntegerConversionError>(integer.error().variant));
}

TEST(PackageAssemblyLayout, DataRangesFollowThePlacementOfProgramTiles) {
  place::Placement placement;
  placement.free_ranges = {{{0x60000, 0x61000}}, {{0x62000, 0x63000}}};
  std::vector<std::uint16_t> const physical = {0, 2};
  std::vector<AddressRange> const defaults = {{0x586E0, 0xE8000}};
  // Program tiles 0 and 1 map to physical tiles 0 and 2 of four, so physical tiles 1 and 3 keep
  // the defaults.
  auto const ranges = package_data_ranges(placement, physical, 4, defaults);
  ASSERT_TRUE(ranges);
  EXPECT_EQ((*ranges)[0], placement.free_ranges[0]);
  EXPECT_EQ((*ranges)[1], defaults);
  EXPECT_EQ((*ranges)[2], placement.free_ranges[1]);
  // With only one mapping for two program tiles, program tile 1 has no physical tile.
  auto const short_topology = package_data_ranges(placement, std::span(physical).first(1), 4, defaults);
  ASSERT_FALSE(short_topology);
  EXPECT_EQ(short_topology.error().message(), "exchange encoding failed: logical tile 1 is out of range");
}

}  // namespace
}  // namespace txu_codegen::package
