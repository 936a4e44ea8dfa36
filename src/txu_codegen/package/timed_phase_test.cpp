// The timed phase runner: events of succeeding and failing phases, and the millisecond floor.
#include "txu_codegen/package/timed_phase.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <expected>

#include "txu_codegen/package/package_build_error.hpp"

namespace txu_codegen::package {
namespace {

using ::testing::ElementsAre;

// The capture filter admits only the package target at info, so exactly the two phase events
// remain to count.
TEST(BuildPhase, ReportsEachPhaseUntilOneFails) {
  zelvor::log::Capture const capture("txu_codegen::package=info,off");
  // Each call runs one phase whose work returns 7, or fails with invalid("boom") when `ok` is
  // false.
  auto const run = [](std::string_view name, bool ok) {
    return build_phase(name, [ok]() -> std::expected<int, PackageBuildError> {
      if (!ok) return std::unexpected(invalid("boom"));
      return 7;
    });
  };
  auto const first = run("lower_mid", true);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 7);
  // A failing phase is still reported, with success false, and its error passes back unchanged to
  // the caller.
  auto const second = run("select_finalist", false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "invalid package build: boom");

  auto const events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) {
    EXPECT_EQ(event.message, "package build phase finished");
    EXPECT_EQ(event.target, "txu_codegen::package");
    EXPECT_EQ(event.level, zelvor::log::Level::Info);
    // Each event is emitted while its phase span is open, so that span is its only enclosing span.
    EXPECT_THAT(event.spans, ElementsAre("txu_codegen.package.phase"));
  }
  EXPECT_EQ(events[0].field("phase"), "lower_mid");
  EXPECT_EQ(events[0].field("success"), "true");
  EXPECT_EQ(events[1].field("phase"), "select_finalist");
  EXPECT_EQ(events[1].field("success"), "false");
}

// 999,999 ns is below a whole millisecond and floors to 0; 3,000,999,999 ns is 3 s plus 999,999
// ns, giving 3000 + 0.
TEST(BuildPhase, ElapsedMillisecondsRoundDown) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(elapsed_milliseconds(nanoseconds(1'999'900)), 1u);
  EXPECT_EQ(elapsed_milliseconds(nanoseconds(999'999)), 0u);
  EXPECT_EQ(elapsed_milliseconds(nanoseconds(3'000'999'999)), 3000u);
}

}  // namespace
}  // namespace txu_codegen::package
