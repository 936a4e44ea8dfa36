// Programs run with the allocator settings they are linked with, not the allocator's defaults.
#include <gtest/gtest.h>

#include <cstddef>

#if ZELVOR_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif

namespace {

TEST(AllocatorSettings, TheHeapAsksForHugePages) {
#if ZELVOR_JEMALLOC
  const char* thp = nullptr;
  std::size_t size = sizeof thp;
  ASSERT_EQ(mallctl("opt.thp", static_cast<void*>(&thp), &size, nullptr, 0), 0);
  EXPECT_STREQ(thp, "always");
#else
  GTEST_SKIP() << "built with the C library's allocator";
#endif
}

}  // namespace
