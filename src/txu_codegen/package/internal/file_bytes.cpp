// Whole-file reads.
#include "txu_codegen/package/internal/file_bytes.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>

namespace txu_codegen::package::internal {

std::expected<std::vector<std::uint8_t>, std::error_code> read_file_bytes(const std::filesystem::path& path) {
  std::error_code error;
  std::uintmax_t const size = std::filesystem::file_size(path, error);
  if (error) return std::unexpected(error);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (in.gcount() != static_cast<std::streamsize>(bytes.size()) || in.peek() != std::ifstream::traits_type::eof()) {
    return std::unexpected(std::make_error_code(std::errc::io_error));
  }
  return bytes;
}

}  // namespace txu_codegen::package::internal
