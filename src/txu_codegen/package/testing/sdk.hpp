// The stand-in SDK and device sources for package-build tests, with a kernel cache in a temporary
// directory of this test process.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "txu_elf/toolchain.hpp"

namespace txu_codegen::package::testing {

inline std::filesystem::path sdk_root() { return ZELVOR_SDK_ROOT; }
inline std::filesystem::path device_directory() { return ZELVOR_DEVICE_DIR; }

// Whether the SDK tree has been built (tests that compile skip without it).
inline bool sdk_available() { return std::filesystem::exists(sdk_root() / "bin" / "quarnc"); }

inline txu_elf::Toolchain sdk_toolchain() { return txu_elf::Toolchain::from_sdk(sdk_root()); }

// A kernel cache of this process, removed at exit; set as TXU_KERNEL_CACHE on first use.
class TemporaryKernelCache {
 public:
  static const std::filesystem::path& use() {
    static TemporaryKernelCache const cache;
    return cache.path_;
  }
  ~TemporaryKernelCache() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryKernelCache(const TemporaryKernelCache&) = delete;
  TemporaryKernelCache& operator=(const TemporaryKernelCache&) = delete;

 private:
  TemporaryKernelCache() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelvor-package-test-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    path_ = made;
    ::setenv("TXU_KERNEL_CACHE", path_.c_str(), 1);
  }
  std::filesystem::path path_;
};

}  // namespace txu_codegen::package::testing
