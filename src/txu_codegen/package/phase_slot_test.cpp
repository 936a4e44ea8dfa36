// Phase products: a slot gives back what was filled in, and refuses a read before its fill.
#include "txu_codegen/package/phase_slot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace txu_codegen::package {
namespace {

TEST(PhaseSlot, GivesBackWhatWasFilledInUntilTaken) {
  PhaseSlot<std::vector<std::string>> slot;
  EXPECT_FALSE(slot.filled());
  slot = std::vector<std::string>{"runtime"};
  ASSERT_TRUE(slot.filled());
  slot->push_back("kernel");
  EXPECT_EQ(*slot, (std::vector<std::string>{"runtime", "kernel"}));
  EXPECT_EQ(slot.take().size(), 2u);
  EXPECT_FALSE(slot.filled());
}

TEST(PhaseSlotDeathTest, ReadBeforeFillIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PhaseSlot<int> const empty;
  EXPECT_DEATH((void)*empty, "read before the phase that makes it");
  PhaseSlot<std::string> taken;
  taken = std::string("linked");
  (void)taken.take();
  EXPECT_DEATH((void)taken->size(), "read before the phase that makes it");
}

}  // namespace
}  // namespace txu_codegen::package
