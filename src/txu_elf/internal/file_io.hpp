// Small POSIX file helpers: the bound of whole-file reads and file creation.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

#include "zelvor/unique_fd.hpp"

namespace txu_elf::internal {

using zelvor::UniqueFd;

// The most bytes the toolchain reads from one file (a kernel source, an object, cache metadata):
// 1 GiB, the most a package may hold, since every object read ends up in one.
inline constexpr std::uint64_t max_file_bytes = std::uint64_t{1} << 30;

// Opens a file for writing, creating it with mode 0666 (before the file-creation mask) or
// truncating it.
std::expected<UniqueFd, std::error_code> create_or_truncate(const std::filesystem::path& path);

}  // namespace txu_elf::internal
