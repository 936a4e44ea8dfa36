// POSIX file helpers.
#include "txu_elf/internal/file_io.hpp"

#include <cerrno>

#include <fcntl.h>

namespace txu_elf::internal {
namespace {

// Must run straight after the failing call, before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::expected<UniqueFd, std::error_code> create_or_truncate(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by children that are later exec'd,
  // including those started by posix_spawn.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(last_error());
  return fd;
}

}  // namespace txu_elf::internal
