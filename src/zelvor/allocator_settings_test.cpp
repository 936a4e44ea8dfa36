// Programs run with the allocator settings they are linked with, not the allocator's defaults.
#include <gtest/gtest.h>

#include <cstddef>

#if ZELVOR_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif

namespace {

TEST(AllocatorSettings, TheHeapAsksForHugePagesAndPurgesInTheBackground) {
#if ZELVOR_JEMALLOC
  const char* thp = nullptr;
  std::size_t size = sizeof thp;
  ASSERT_EQ(mallctl("opt.thp", static_cast<void*>(&thp), &size, nullptr, 0), 0);
  EXPECT_STREQ(thp, "always");
  bool background = false;
  size = sizeof background;
  ASSERT_EQ(mallctl("opt.background_thread", static_cast<void*>(&background), &size, nullptr, 0), 0);
  EXPECT_TRUE(background);
#else
  GTEST_SKIP() << "built with the C library's allocator";
#endif
}

}  // namespace
