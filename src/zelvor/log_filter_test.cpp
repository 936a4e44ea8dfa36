#include <cctype>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "zelvor/log.hpp"

namespace zelvor::log {
namespace {

struct FilterCase {
  std::string filter;
  Level level;
  std::string target;
  bool enabled;
};

// Readable in test reports (the default prints the object's raw bytes).
void PrintTo(const FilterCase& c, std::ostream* out) {
  *out << "filter \"" << c.filter << "\", " << level_name(c.level) << " " << c.target << " -> "
       << (c.enabled ? "enabled" : "disabled");
}

// A stable test name from the case: its index, then the filter, level and target with every
// character that may not appear in a test name replaced by '_'.
std::string case_name(const testing::TestParamInfo<FilterCase>& info) {
  std::string name = std::to_string(info.index) + "_" + (info.param.filter.empty() ? "default" : info.param.filter) +
                     "_" + std::string(level_name(info.param.level)) + "_" + info.param.target;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

class FilterTest : public testing::TestWithParam<FilterCase> {};

TEST_P(FilterTest, DecidesByLevelAndTarget) {
  const FilterCase& c = GetParam();
  EXPECT_EQ(Filter::parse(c.filter).enabled(c.level, c.target), c.enabled)
      << "filter \"" << c.filter << "\" " << level_name(c.level) << " " << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterTest,
    testing::Values(
        // The bare level applies to every target; "info" when nothing is given.
        FilterCase{"", Level::Info, "txu_driver", true}, FilterCase{"", Level::Debug, "txu_driver", false},
        FilterCase{"debug", Level::Debug, "a::b", true}, FilterCase{"debug", Level::Trace, "a::b", false},
        FilterCase{"WARNING", Level::Info, "a", false}, FilterCase{"warn", Level::Warn, "a", true},
        FilterCase{"critical", Level::Warn, "a", false}, FilterCase{"err", Level::Error, "a", true},
        FilterCase{"off", Level::Error, "a", false},
        // A target directive covers its module path and the paths below it, nothing else.
        FilterCase{"txu_driver=trace,info", Level::Trace, "txu_driver", true},
        FilterCase{"txu_driver=trace,info", Level::Trace, "txu_driver::hsp", true},
        FilterCase{"txu_driver=trace,info", Level::Trace, "txu_driver_extra", false},
        FilterCase{"txu_driver=trace,info", Level::Trace, "txu_runtime", false},
        FilterCase{"txu_driver=trace,info", Level::Info, "txu_runtime", true},
        FilterCase{"a::b=trace", Level::Trace, "a::bc", false}, FilterCase{"a::b=trace", Level::Trace, "a", false},
        // Without a bare level, other targets keep "info".
        FilterCase{"txu_driver=trace", Level::Info, "brakkel", true},
        FilterCase{"txu_driver=trace", Level::Debug, "brakkel", false},
        // The most specific directive wins, whatever the order.
        FilterCase{"a::b::c=error, a=trace", Level::Debug, "a::b::c::d", false},
        FilterCase{"a::b::c=error, a=trace", Level::Debug, "a::b", true},
        FilterCase{"a=off,a::b=debug", Level::Debug, "a::b::x", true},
        FilterCase{"a=off,a::b=debug", Level::Error, "a::c", false}, FilterCase{"error,a=off", Level::Error, "b", true},
        // A later directive for the same target replaces the earlier one.
        FilterCase{"a=trace,a=warn", Level::Info, "a", false},
        // Unparsable text falls back to "info" as a whole.
        FilterCase{"verbose", Level::Info, "a", true}, FilterCase{"verbose", Level::Debug, "a", false},
        FilterCase{"a=trace,b=loud", Level::Trace, "a", false}, FilterCase{"=trace", Level::Debug, "a", false},
        FilterCase{"a b=trace", Level::Trace, "a b", false},
        // Blanks and empty directives are ignored.
        FilterCase{" a = trace ,, ", Level::Trace, "a::x", true}),
    case_name);

TEST(FilterTest, MostVerboseLevelSpansAllDirectives) {
  EXPECT_EQ(Filter().most_verbose_level(), Level::Info);
  EXPECT_EQ(Filter::parse("warn,a=debug,b=off").most_verbose_level(), Level::Debug);
  EXPECT_EQ(Filter::parse("off").most_verbose_level(), std::nullopt);
  EXPECT_EQ(Filter::parse("off,a=error").most_verbose_level(), Level::Error);
}

}  // namespace
}  // namespace zelvor::log
