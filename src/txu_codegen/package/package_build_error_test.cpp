// Package build errors: variant texts and their cause chains.
#include "txu_codegen/package/package_build_error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace txu_codegen::package {
namespace {

using ::testing::ElementsAre;

// Turns the error into a zelvor::Error and lists its messages from the outermost to the innermost
// cause, so a case whose source() is empty yields a one-entry list and a carried case yields one
// entry per nesting level.
std::vector<std::string> chain(const PackageBuildError& error) { return zelvor::Error::from(error).chain(); }

// Each carried case prefixes its stage text to the inner message, and its source() returns the
// inner error, so the chain repeats that message without the prefix.
TEST(PackageBuildError, CarriedErrorsShowBehindTheirVariantAndAreTheCause) {
  PackageBuildError const codegen =
      CodegenError(CodegenError::Exchange{txu_exchange::ExchangeError::Schedule{"call operand"}});
  EXPECT_TRUE(std::holds_alternative<CodegenError>(codegen.variant));
  // Three levels, each dropping one prefix: the package build's "code generation failed", then the
  // code generator's own exchange case, then the exchange schedule text itself.
  EXPECT_THAT(chain(codegen), ElementsAre("code generation failed: exchange encoding failed: exchange schedule is "
                                          "not encodable: call operand",
                                          "exchange encoding failed: exchange schedule is not encodable: call operand",
                                          "exchange schedule is not encodable: call operand"));
  PackageBuildError const exchange = txu_exchange::ExchangeError(txu_exchange::ExchangeError::Tile{1500});
  EXPECT_THAT(chain(exchange), ElementsAre("exchange encoding failed: logical tile 1500 is out of range",
                                           "logical tile 1500 is out of range"));
  PackageBuildError const storage = storage::StorageError(storage::StorageError::Overflow{});
  EXPECT_EQ(storage.message(), "storage layout failed: tensor storage size overflowed");
  // The PlacementError converts through the template constructor, so the variant holds it as its
  // own case rather than as Invalid text.
  place::PlacementError const out_of_memory = place::PlacementError::OutOfMemory{
      .tile = 3, .memory_class = mid::layout::MemoryClass::Txu21Standard, .bytes = 64};
  PackageBuildError const placement = out_of_memory;
  EXPECT_TRUE(std::holds_alternative<place::PlacementError>(placement.variant));
  EXPECT_EQ(placement.message(), "placement failed: " + out_of_memory.message());
  exchange::ExchangeLoweringError const unplaced = exchange::ExchangeLoweringError::UnplacedShard{};
  PackageBuildError const lowering = unplaced;
  EXPECT_TRUE(std::holds_alternative<exchange::ExchangeLoweringError>(lowering.variant));
  EXPECT_THAT(chain(lowering), ElementsAre("exchange lowering failed: " + unplaced.message(), unplaced.message()));
  PackageBuildError const package = txu_package::PackageError(txu_package::PackageError::Invalid{"bad"});
  EXPECT_EQ(package.message(), "package construction failed: invalid package: bad");
  PackageBuildError const tile_lowering = tile::TileLoweringError(tile::TileLoweringError::NestedRepeat{});
  EXPECT_EQ(tile_lowering.message(), "tile-program lowering failed: nested finalized repeats are not yet supported");
  EXPECT_TRUE(tile_lowering.source());
}

// Invalid carries only text, so its source() is empty and the chain stops at the single prefixed
// message.
TEST(PackageBuildError, InvalidAndMemoryLayoutFailuresHaveNoCause) {
  EXPECT_THAT(chain(invalid("generated tile code exceeded its planned allocation")),
              ElementsAre("invalid package build: generated tile code exceeded its planned allocation"));
  memory::MemoryLayoutError const layout = memory::MemoryLayoutError::NoRange{.name = "host programs", .bytes = 64};
  // MemoryLayoutError has no case in the variant; the dedicated constructor turns it into Invalid
  // holding the layout error's message.
  PackageBuildError const converted = layout;
  EXPECT_TRUE(std::holds_alternative<PackageBuildError::Invalid>(converted.variant));
  EXPECT_THAT(chain(converted), ElementsAre("invalid package build: " + layout.message()));
}

TEST(PackageBuildError, IntegerConversion) {
  EXPECT_EQ(PackageBuildError(IntegerConversionError{}).message(),
            "integer conversion failed: out of range integral type conversion attempted");
  // A std::error_code is a case of its own: the message is "I/O error: " followed by the code's
  // own message, and the code is also reported as the source.
  PackageBuildError const io = std::make_error_code(std::errc::no_such_file_or_directory);
  EXPECT_EQ(io.message(), "I/O error: " + std::make_error_code(std::errc::no_such_file_or_directory).message());
  EXPECT_TRUE(io.source());
}

}  // namespace
}  // namespace txu_codegen::package
