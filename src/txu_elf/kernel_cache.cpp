// Kernel cache location, private fallback directory and key ingredients.
#include "txu_elf/kernel_cache.hpp"

#include <cerrno>
#include <cstdlib>

#include <fmt/core.h>
#include <sys/stat.h>

namespace txu_elf {
namespace {

const char* environment(const char* name) { return std::getenv(name); }

// Writes the low `bytes` bytes of value least significant first: 0x0102 with bytes 2 adds 02 then
// 01. bytes must be at most 8, the size of the buffer.
void put_le(Sha256& digest, std::uint64_t value, int bytes) {
  std::uint8_t buffer[8];
  for (int i = 0; i < bytes; ++i) buffer[i] = static_cast<std::uint8_t>(value >> (8 * i));
  digest.update(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(bytes)));
}

}  // namespace

std::expected<KernelCacheRoot, ElfError> kernel_cache_root() {
  // Tries TXU_KERNEL_CACHE, then XDG_CACHE_HOME, then HOME, then the temporary directory; only the
  // temporary directory sets the flag. A variable that is set but empty still wins: an empty
  // XDG_CACHE_HOME yields the relative path zelvor/kernels.
  if (const char* cache = environment("TXU_KERNEL_CACHE")) return KernelCacheRoot{std::filesystem::path(cache), false};
  if (const char* xdg = environment("XDG_CACHE_HOME")) {
    return KernelCacheRoot{std::filesystem::path(xdg) / "zelvor" / "kernels", false};
  }
  if (const char* home = environment("HOME")) {
    return KernelCacheRoot{std::filesystem::path(home) / ".cache" / "zelvor" / "kernels", false};
  }
  std::error_code error;
  std::filesystem::path const temporary = std::filesystem::temp_directory_path(error);
  if (error) return std::unexpected(ElfError::Io{error});
  return KernelCacheRoot{temporary / "zelvor-kernels", true};
}

std::expected<void, ElfError> prepare_private_directory(const std::filesystem::path& directory, uid_t owner) {
  // Tolerates EEXIST so that an existing directory goes on to the checks below. A new directory is
  // created as 0700, subject to the umask.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(ElfError::Io{std::error_code(errno, std::generic_category())});
  struct stat status {};
  // Uses lstat rather than stat, so a symbolic link at the path is seen and refused instead of
  // followed.
  if (::lstat(directory.c_str(), &status) != 0)
    return std::unexpected(ElfError::Io{std::error_code(errno, std::generic_category())});
  if (S_ISLNK(status.st_mode))
    return std::unexpected(ElfError::InsecureCache{.path = directory, .reason = "it is a symbolic link"});
  if (!S_ISDIR(status.st_mode))
    return std::unexpected(ElfError::InsecureCache{.path = directory, .reason = "it is not a directory"});
  if (status.st_uid != owner) {
    return std::unexpected(ElfError::InsecureCache{
        .path = directory, .reason = fmt::format("it belongs to user {}, not to user {}", status.st_uid, owner)});
  }
  // Strips any group or other bit to leave 0700 (0755 becomes 0700). A mode that is already
  // private skips the chmod.
  if ((status.st_mode & 077) != 0 && ::chmod(directory.c_str(), 0700) != 0) {
    return std::unexpected(ElfError::Io{std::error_code(errno, std::generic_category())});
  }
  return {};
}

bool adds_default_optimisation(std::span<const std::string> extra_arguments) {
  for (const std::string& argument : extra_arguments) {
    // Any argument beginning with -O, including bare "-O", "-O0" and "-Os", suppresses the
    // default. An empty list returns true.
    if (argument.size() >= 2 && argument.starts_with("-O")) return false;
  }
  return true;
}

std::expected<void, ElfError> hash_tool_identity(Sha256& digest, const std::filesystem::path& tool) {
  std::error_code error;
  // canonical resolves symbolic links and fails if the tool does not exist, so two paths to the
  // same binary hash alike.
  std::filesystem::path const canonical = std::filesystem::canonical(tool, error);
  if (error) return std::unexpected(ElfError::Io{error});
  struct stat status {};
  if (::stat(canonical.c_str(), &status) != 0)
    return std::unexpected(ElfError::Io{std::error_code(errno, std::generic_category())});
  // The canonical path, size and modification time together identify the tool; rebuilding or
  // replacing it changes the digest.
  digest.update(canonical.native());
  put_le(digest, static_cast<std::uint64_t>(status.st_size), 8);
  // A timestamp before the epoch hashes as zero seconds and zero nanoseconds instead of wrapping
  // in the unsigned cast.
  bool const before_epoch = status.st_mtim.tv_sec < 0;
  put_le(digest, before_epoch ? 0 : static_cast<std::uint64_t>(status.st_mtim.tv_sec), 8);
  // tv_nsec is below 10^9, so four bytes are enough to hold it.
  put_le(digest, before_epoch ? 0 : static_cast<std::uint64_t>(status.st_mtim.tv_nsec), 4);
  return {};
}

}  // namespace txu_elf
