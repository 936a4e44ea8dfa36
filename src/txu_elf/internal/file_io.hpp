// Small POSIX file helpers: whole-file reads and file creation.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>
#include <vector>

#include "zelvor/unique_fd.hpp"

namespace txu_elf::internal {

using zelvor::UniqueFd;

std::expected<std::vector<std::uint8_t>, std::error_code> read_whole_file(const std::filesystem::path& path);

// Opens a file for writing, creating it with mode 0666 (before the file-creation mask) or
// truncating it.
std::expected<UniqueFd, std::error_code> create_or_truncate(const std::filesystem::path& path);

}  // namespace txu_elf::internal
