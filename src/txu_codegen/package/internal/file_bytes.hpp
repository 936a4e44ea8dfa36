// Reads a whole file, such as a compiled object, into memory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>
#include <vector>

namespace txu_codegen::package::internal {

std::expected<std::vector<std::uint8_t>, std::error_code> read_file_bytes(const std::filesystem::path& path);

}  // namespace txu_codegen::package::internal
