// Expansion error texts, debug names and causes.
#include <gtest/gtest.h>

#include "txu_codegen/low/expand/expansion_error.hpp"
#include "zelvor/debug_format.hpp"

namespace txu_codegen::low::expand {
namespace {

// Table-driven check of each case's message, debug string and lack of a cause; the two wrapping
// cases are checked separately below because they do carry a source.
TEST(ExpansionError, MessagesAndCauses) {
  struct Case {
    ExpansionError error;
    const char* message;
    const char* debug;
  };
  // Covers nine of the eleven alternatives. Layout and Storage are left out because their source()
  // is not empty.
  const Case cases[] = {
      {ExpansionError::EmptyTileGroup{}, "tile expansion requires a nonzero tile count", "EmptyTileGroup"},
      {ExpansionError::UnknownValue{mid::MidValueId{12}}, "value MidValueId(12) does not exist",
       "UnknownValue(MidValueId(12))"},
      {ExpansionError::ResultArity{}, "operation must have exactly one result", "ResultArity"},
      {ExpansionError::InvalidOperatorPlan{}, "operator plan is incompatible with its values or block dimensions",
       "InvalidOperatorPlan"},
      {ExpansionError::InvalidConversionPlan{}, "conversion plan is incompatible with its input or output",
       "InvalidConversionPlan"},
      {ExpansionError::InvalidRepeat{},
       "repeat structure is inconsistent with its inputs, arguments, yields, or results", "InvalidRepeat"},
      {ExpansionError::RepeatRequiresInPlace{2}, "repeat carried value 2 cannot alias its body argument",
       "RepeatRequiresInPlace(2)"},
      {ExpansionError::InvalidIteratedBlocks{1},
       "repeat iterated input 1 cannot be represented as equal contiguous blocks", "InvalidIteratedBlocks(1)"},
      {ExpansionError::IdOverflow{}, "too many logical shards or exchange phases", "IdOverflow"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(zelvor::debug_string(c.error), c.debug);
    // Streaming c.debug names the failing case in the assertion output.
    EXPECT_FALSE(c.error.source().has_value()) << c.debug;
  }

  // The inner LayoutError's message is "layout has an empty tile group"; the outer message adds
  // the tensor-layout prefix.
  const ExpansionError layout = ExpansionError::Layout{mid::layout::LayoutError::EmptyTileGroup{}};
  EXPECT_EQ(layout.message(), "invalid tensor layout: layout has an empty tile group");
  ASSERT_TRUE(layout.source().has_value());
  EXPECT_EQ(layout.source()->message(), "layout has an empty tile group");
  // The chain has two entries, the outer message followed by the cause's. This shows that source()
  // feeds zelvor::Error's chain.
  EXPECT_EQ(zelvor::Error::from(layout).chain(),
            (std::vector<std::string>{"invalid tensor layout: layout has an empty tile group",
                                      "layout has an empty tile group"}));

  // Same check for the storage wrapper, but only the message and the source are compared, not the
  // chain.
  const ExpansionError storage = ExpansionError::Storage{storage::StorageError::WrongShard{}};
  EXPECT_EQ(storage.message(), "invalid tensor storage view: view does not refer to the supplied shard");
  ASSERT_TRUE(storage.source().has_value());
  EXPECT_EQ(storage.source()->message(), "view does not refer to the supplied shard");
}

}  // namespace
}  // namespace txu_codegen::low::expand
