/*
 * Tests ZELVOR_TRY, ZELVOR_TRY_ASSIGN and lift against small functions that return either a
 * ModuleError or a value. A three-step pipeline shows that the first error returns at once.
 * Further tests show that a named result is copied rather than emptied, and that lift keeps the
 * module error's message and an existing error chain.
 */
#include "zelvor/try.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zelvor {
namespace {

// It provides message(), whose text is what the lifted error reports.
struct ModuleError {
  std::string text;
  std::string message() const { return text; }
};

std::expected<int, ModuleError> parse(bool ok) {
  if (!ok) return std::unexpected(ModuleError{"not a number"});
  return 7;
}

std::expected<std::unique_ptr<int>, ModuleError> boxed(bool ok) {
  if (!ok) return std::unexpected(ModuleError{"no box"});
  return std::make_unique<int>(3);
}

std::expected<void, ModuleError> check(bool ok) {
  if (!ok) return std::unexpected(ModuleError{"check failed"});
  return {};
}

// Each step may fail; `steps` counts how far it got before returning.
std::expected<int, ModuleError> pipeline(bool parse_ok, bool box_ok, bool check_ok, int& steps) {
  ZELVOR_TRY_ASSIGN(int number, parse(parse_ok));
  ++steps;
  ZELVOR_TRY_ASSIGN(auto box, boxed(box_ok));  // a move-only value is moved out of the temporary
  ++steps;
  ZELVOR_TRY(check(check_ok));
  ++steps;
  // When all steps succeed, the result is 7 + 3 = 10.
  return number + *box;
}

TEST(Try, ReturnsTheFirstErrorAndStopsThere) {
  struct Case {
    bool parse_ok, box_ok, check_ok;
    int steps;
    std::string error;
  };
  // Each case fails one step, and steps counts the steps passed before it: 0 for parse, 1 for
  // boxed, 2 for check.
  for (const Case& c : {Case{false, true, true, 0, "not a number"}, Case{true, false, true, 1, "no box"},
                        Case{true, true, false, 2, "check failed"}}) {
    int steps = 0;
    auto result = pipeline(c.parse_ok, c.box_ok, c.check_ok, steps);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, c.error);
    EXPECT_EQ(steps, c.steps);
  }
  int steps = 0;
  EXPECT_EQ(pipeline(true, true, true, steps), 10);
  EXPECT_EQ(steps, 3);
}

TEST(Try, AssignsToExistingTargetsAndLeavesNamedResultsIntact) {
  auto run = [](std::expected<std::string, ModuleError>& named) -> std::expected<std::string, ModuleError> {
    std::string copy;
    // named is an lvalue, so its string is copied out and named still holds "kept".
    ZELVOR_TRY_ASSIGN(copy, named);
    return copy + "!";
  };
  std::expected<std::string, ModuleError> named = std::string("kept");
  EXPECT_EQ(run(named), "kept!");
  EXPECT_EQ(named.value(), "kept");
}

TEST(Try, LiftKeepsTheModuleErrorAsTheMessage) {
  auto run = [](bool ok) -> Result<int> {
    ZELVOR_TRY_ASSIGN(int number, lift(parse(ok)));
    // When ok is false, parse has already returned the error, so only "not a number" is seen.
    ZELVOR_TRY(lift(check(ok)));
    return number;
  };
  EXPECT_EQ(run(true), 7);
  EXPECT_EQ(run(false).error().message(), "not a number");
  // A Result passes through lift unchanged, so the "outer" context stays ahead of "inner" in the
  // chain.
  Result<int> const passed = lift(Result<int>(std::unexpected(Error("inner").context("outer"))));
  EXPECT_EQ(passed.error().chain(), (std::vector<std::string>{"outer", "inner"}));
}

}  // namespace
}  // namespace zelvor
