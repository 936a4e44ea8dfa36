// Programs run with the allocator settings they are linked with, not the allocator's defaults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if ZELVOR_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif

namespace {

using ::testing::AnyOf;
using ::testing::Pair;
using ::testing::StrEq;
using ::testing::UnorderedElementsAre;

#if ZELVOR_JEMALLOC
// The settings string split as the allocator reads it: "key:value" entries separated by commas.
// An entry without a colon keeps its whole text as the key and an empty value.
std::vector<std::pair<std::string, std::string>> split_settings(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> settings;
  while (!text.empty()) {
    const std::string_view entry = text.substr(0, text.find(','));
    text.remove_prefix(std::min(text.size(), entry.size() + 1));
    const std::size_t colon = entry.find(':');
    settings.emplace_back(entry.substr(0, colon),
                          colon == std::string_view::npos ? std::string_view{} : entry.substr(colon + 1));
  }
  return settings;
}

// The value the allocator reports for one of its options. A failed read (no such option, or one of
// another type) fails the test.
template <typename T>
T allocator_option(const char* name) {
  T value{};
  std::size_t size = sizeof value;
  EXPECT_EQ(mallctl(name, static_cast<void*>(&value), &size, nullptr, 0), 0) << name;
  return value;
}
#endif

TEST(AllocatorSettings, TheHeapAsksForHugePagesAndPurgesInTheBackground) {
#if ZELVOR_JEMALLOC
  // Without the settings linked in, the allocator's own empty default is seen here.
  ASSERT_NE(malloc_conf, nullptr) << "no allocator settings linked in";
  EXPECT_THAT(split_settings(malloc_conf), UnorderedElementsAre(Pair("thp", "always"), Pair("metadata_thp", "auto"),
                                                                Pair("background_thread", "true")));
  // The allocator took them: for these two it reports the request itself...
  EXPECT_STREQ(allocator_option<const char*>("opt.metadata_thp"), "auto");
  EXPECT_TRUE(allocator_option<bool>("opt.background_thread"));
  // ...and for huge pages the host's answer to it: "not supported" where the kernel has none or /sys
  // hides its setting, and the programs run on without them.
  EXPECT_THAT(allocator_option<const char*>("opt.thp"), AnyOf(StrEq("always"), StrEq("not supported")));
#else
  GTEST_SKIP() << "built with the C library's allocator";
#endif
}

}  // namespace
