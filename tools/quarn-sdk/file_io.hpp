// Whole-file reads and writes of the SDK tools, with messages that name the file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace quarn_sdk {

std::expected<std::vector<std::uint8_t>, std::string> read_file(const std::filesystem::path& path);

// Writes through a temporary file in the same directory and renames it into place, so that a
// failed write never leaves a partial output.
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Writes all bytes to standard output and flushes it.
std::expected<void, std::string> write_standard_output(std::span<const std::uint8_t> bytes);

}  // namespace quarn_sdk
