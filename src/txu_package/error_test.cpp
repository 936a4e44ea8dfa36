// Tests of the package error's messages and cause chains.
#include "txu_package/error.hpp"

#include <gtest/gtest.h>

namespace txu_package {
namespace {

// The table pairs each of the five error cases with its exact message and, where there is one, the
// message of its source. Only Invalid has no source. The Io text ends with the error number in
// parentheses, and the SchemaEnum source is worded differently from its message.
TEST(PackageError, MessagesAndSources) {
  struct Case {
    PackageError error;
    std::string message;
    std::optional<std::string> source;
  };
  std::vector<Case> const cases = {
      {PackageError::Capnp{"premature end of file"}, "Cap'n Proto error: premature end of file",
       "premature end of file"},
      {PackageError::Io{std::error_code(ENOENT, std::generic_category())},
       "I/O error: No such file or directory (os error 2)", "No such file or directory (os error 2)"},
      {PackageError::Utf8{"incomplete utf-8 byte sequence from index 2"},
       "invalid UTF-8 text: incomplete utf-8 byte sequence from index 2",
       "incomplete utf-8 byte sequence from index 2"},
      {PackageError::SchemaEnum{4}, "unknown schema enum value: 4", "enum value 4 is not defined by the schema"},
      {PackageError::Invalid{"application has no tiles"}, "invalid package: application has no tiles", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    std::optional<zelvor::Error> const source = c.error.source();
    // An ASSERT rather than an EXPECT, so that the dereference of c.source below never runs when
    // the presence of a source differs; the streamed message names the failing case.
    ASSERT_EQ(source.has_value(), c.source.has_value()) << c.message;
    if (source) {
      EXPECT_EQ(source->message(), *c.source);
    }
    // The package error is the chain's first link and a source adds a second. So four cases give a
    // chain of two links and Invalid gives one.
    EXPECT_EQ(zelvor::Error::from(c.error).chain().size(), c.source ? 2u : 1u);
  }
}

}  // namespace
}  // namespace txu_package
