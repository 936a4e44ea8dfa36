/*
 * Checks the debug forms end to end with exact strings. Demo types opt in through debug_format
 * overloads that argument-dependent lookup finds. The tests then cover optionals, vectors,
 * structs, enums, escaped strings, pairs, maps, the fmt wrapper, and floats in shortest round-trip
 * form.
 */
#include "zelvor/debug_format.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace demo {

struct ValueId {
  std::uint32_t index;
};
void debug_format(std::string& out, const ValueId& id) { zelvor::debug_tuple(out, "ValueId", id.index); }

struct Matrix {
  std::uint32_t row_block;
  std::uint32_t column_block;
};
void debug_format(std::string& out, const Matrix& m) {
  zelvor::DebugStruct(out, "Matrix").field("row_block", m.row_block).field("column_block", m.column_block).finish();
}

enum class Order { RowMajor };
// The value is ignored since the enum has one enumerator; debug_tuple with no fields writes just
// the name.
void debug_format(std::string& out, Order) { zelvor::debug_tuple(out, "RowMajor"); }

}  // namespace demo

namespace zelvor {
namespace {

TEST(DebugFormat, Texts) {
  EXPECT_EQ(debug_string(demo::ValueId{7}), "ValueId(7)");
  EXPECT_EQ(debug_string(std::optional<demo::ValueId>(demo::ValueId{3})), "Some(ValueId(3))");
  EXPECT_EQ(debug_string(std::optional<int>()), "None");
  EXPECT_EQ(debug_string(std::vector<int>{1, 2}), "[1, 2]");
  EXPECT_EQ(debug_string(std::vector<int>{}), "[]");
  EXPECT_EQ(debug_string(demo::Matrix{64, 16}), "Matrix { row_block: 64, column_block: 16 }");
  EXPECT_EQ(debug_string(demo::Order::RowMajor), "RowMajor");
  // Quote, backslash and newline each become a two-character escape inside the surrounding quotes.
  EXPECT_EQ(debug_string(std::string("a\"b\\\n")), "\"a\\\"b\\\\\\n\"");
  EXPECT_EQ(debug_string(std::pair<int, bool>(1, true)), "(1, true)");
  EXPECT_EQ(debug_string(std::map<int, std::string>{{1, "x"}}), "{1: \"x\"}");
  EXPECT_EQ(fmt::format("<{}>", debug(std::vector<demo::ValueId>{{1}, {2}})), "<[ValueId(1), ValueId(2)]>");
}

TEST(DebugFormat, FloatsInShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  };
  for (const Case& c : {Case{1.0, "1.0"}, Case{0.125, "0.125"}, Case{-2.0, "-2.0"}, Case{0.1, "0.1"},
                        Case{1e20, "1e20"}, Case{1e-7, "1e-7"}, Case{0.0, "0.0"}}) {
    EXPECT_EQ(debug_string(c.value), c.text) << c.value;
  }
  // 0.1f prints "0.1" only because it is formatted as a float, not widened to double.
  EXPECT_EQ(debug_string(0.1f), "0.1");
  EXPECT_EQ(debug_string(3.0f), "3.0");
}

}  // namespace
}  // namespace zelvor
