// Tests of the UTF-8 check and its error descriptions.
#include "txu_package/internal/utf8.hpp"

#include <gtest/gtest.h>

namespace txu_package::internal {
namespace {

// Each case gives a text and either an empty expected string, meaning valid, or the exact
// description utf8_error must return for the first error.
TEST(Utf8, ValidAndInvalidSequences) {
  struct Case {
    std::string text;
    std::string expected;  // empty: valid
  };
  // The cases cover a byte that can never lead, overlong forms, a surrogate, a value above
  // U+10FFFF, a bad later continuation, a stray continuation and a cut-off sequence. A second byte
  // outside its lead's range reports "1 bytes", because the failing offset is then one. The
  // embedded zero shows that the length, not a terminator, bounds the text.
  std::vector<Case> const cases = {
      {"", ""},
      {"txu21", ""},
      {std::string("a\0b", 3), ""},
      {"\xC3\xA9\xE2\x80\x93\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", ""},  // é – 😀 U+10FFFF
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"x\xE2\x82\x41", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x98\x41", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ok\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const Case& c : cases) {
    // Labels any failure with the expected description; for valid cases the label is empty.
    SCOPED_TRACE(c.expected);
    std::optional<std::string> const error = utf8_error(c.text);
    if (c.expected.empty()) {
      EXPECT_EQ(error, std::nullopt);
    } else {
      EXPECT_EQ(error, c.expected);
    }
  }
}

}  // namespace
}  // namespace txu_package::internal
