// Whole-file reads.
#include "txu_codegen/package/internal/file_bytes.hpp"

#include <utility>

#include "txu_package/application.hpp"
#include "zelvor/read_file.hpp"

namespace txu_codegen::package::internal {

std::expected<std::vector<std::uint8_t>, std::error_code> read_file_bytes(const std::filesystem::path& path) {
  // No object that fits a package is larger than the most words a package reader traverses.
  constexpr std::uint64_t limit = txu_package::traversal_limit_words * sizeof(std::uint64_t);
  auto bytes = zelvor::read_file(path, limit);
  if (!bytes) return std::unexpected(bytes.error().code());
  return std::move(*bytes);
}

}  // namespace txu_codegen::package::internal
