// Bounded whole-file reads.
#include "zelvor/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/core.h>

#include "zelvor/read_up_to.hpp"
#include "zelvor/unique_fd.hpp"

namespace zelvor {
namespace {

constexpr std::size_t chunk_bytes = 65536;

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::string ReadFileError::message() const {
  return std::visit(
      []<class Case>(const Case& error) -> std::string {
        if constexpr (std::same_as<Case, Io>) {
          return error.error.message();
        } else {
          return fmt::format("file larger than the {} bytes allowed", error.limit);
        }
      },
      variant);
}

std::error_code ReadFileError::code() const {
  if (const auto* io = std::get_if<Io>(&variant)) return io->error;
  return std::make_error_code(std::errc::file_too_large);
}

std::expected<std::vector<std::uint8_t>, ReadFileError> read_open_file(int fd, std::uint64_t limit) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::unexpected(ReadFileError::Io{last_error()});
  // A regular file is read in one go, one byte past its size to see that it did not grow. A file
  // whose size is not known ahead (a FIFO, a device) is read in growing chunks until it ends or one
  // byte past the limit tells that it is too large: memory follows what was read, never the limit.
  std::uint64_t want = chunk_bytes;
  if (S_ISREG(status.st_mode)) {
    if (static_cast<std::uint64_t>(status.st_size) > limit) return std::unexpected(ReadFileError::TooLarge{limit});
    want = static_cast<std::uint64_t>(status.st_size) + 1;
  }
  // One byte past the limit, or the limit itself when no byte can lie past it.
  std::uint64_t const bound = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  std::vector<std::uint8_t> bytes;
  for (;;) {
    std::size_t const chunk = static_cast<std::size_t>(std::min<std::uint64_t>(want, bound - bytes.size()));
    std::size_t const before = bytes.size();
    bytes.resize(before + chunk);
    auto const got = read_up_to(fd, bytes.data() + before, chunk);
    if (!got) return std::unexpected(ReadFileError::Io{got.error()});
    bytes.resize(before + *got);
    if (bytes.size() > limit) return std::unexpected(ReadFileError::TooLarge{limit});
    if (*got < chunk || bytes.size() == bound) return bytes;
    want = std::max<std::uint64_t>(chunk_bytes, bytes.size());
  }
}

std::expected<std::vector<std::uint8_t>, ReadFileError> read_file(const std::filesystem::path& path,
                                                                  std::uint64_t limit) {
  UniqueFd const fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(ReadFileError::Io{last_error()});
  return read_open_file(fd.get(), limit);
}

}  // namespace zelvor
