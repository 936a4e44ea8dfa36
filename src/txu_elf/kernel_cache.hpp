// Location and keys of the kernel cache: one directory per SHA-256 key holding a compiled kernel
// and its lock file.
#pragma once

#include <sys/types.h>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "txu_elf/elf_error.hpp"
#include "txu_elf/sha256.hpp"

namespace txu_elf {

struct KernelCacheRoot {
  std::filesystem::path path;
  // The fallback in the system's temporary directory, which other users can write to: it must be
  // a directory private to this user.
  bool shared_temporary = false;
};

// TXU_KERNEL_CACHE as given; else "zelvor/kernels" under XDG_CACHE_HOME; else ".cache/zelvor/kernels"
// under HOME; else "zelvor-kernels" in the temporary directory. Fails only when the temporary
// directory cannot be determined.
std::expected<KernelCacheRoot, ElfError> kernel_cache_root();

// Creates `directory` with mode 0700 when missing. An existing one must be a real directory (not a
// symbolic link) owned by `owner`; its group and other permissions are then removed.
std::expected<void, ElfError> prepare_private_directory(const std::filesystem::path& directory, uid_t owner);

// Whether the tile compiler gets "-O2": when no extra argument is at least two bytes long and
// begins with "-O".
bool adds_default_optimisation(std::span<const std::string> extra_arguments);

// Feeds a tool's identity into a cache key: its canonical path, its length and its modification
// time (seconds as u64 and nanoseconds as u32, little-endian; 0 and 0 before the epoch).
std::expected<void, ElfError> hash_tool_identity(Sha256& digest, const std::filesystem::path& tool);

}  // namespace txu_elf
