/*
 * Tests that Error::from follows a module error's source into a chain of causes, that context puts
 * a new outermost message on top, how render_report lays out zero, one and several causes, and
 * that with_context passes values through and wraps failures.
 */
#include "zelvor/error.hpp"

#include <gtest/gtest.h>

namespace zelvor {
namespace {

struct InnerError {
  std::string message() const { return "axis 1 is tiled more than once"; }
};

struct OuterError {
  InnerError inner;
  std::string message() const { return "placement failed: " + inner.message(); }
  std::optional<Error> source() const { return Error::from(inner); }
};

TEST(Error, ChainFollowsSourcesAndContexts) {
  // from gives the outer message with the inner one as its cause, because OuterError has a
  // source(); context then adds "build package" on top, giving three messages outermost first.
  Error const error = Error::from(OuterError{}).context("build package");
  EXPECT_EQ(error.chain(),
            (std::vector<std::string>{"build package", "placement failed: axis 1 is tiled more than once",
                                      "axis 1 is tiled more than once"}));
}

TEST(Error, ReportFormats) {
  EXPECT_EQ(render_report(Error("lonely")), "Error: lonely\n");
  EXPECT_EQ(render_report(Error("read x").context("top")), "Error: top\n\nCaused by:\n    read x\n");
  EXPECT_EQ(render_report(Error("c").context("b").context("a")), "Error: a\n\nCaused by:\n    0: b\n    1: c\n");
}

TEST(Error, WithContextWrapsModuleErrors) {
  std::expected<int, InnerError> failed = std::unexpected(InnerError{});
  // InnerError has no source(), so the converted error is just its message, placed under the
  // context line.
  Result<int> const result = with_context(failed, "open device lock /tmp/x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "open device lock /tmp/x");
  EXPECT_EQ(result.error().cause()->message(), "axis 1 is tiled more than once");
  EXPECT_EQ(with_context(std::expected<int, InnerError>(5), "x").value(), 5);
}

}  // namespace
}  // namespace zelvor
