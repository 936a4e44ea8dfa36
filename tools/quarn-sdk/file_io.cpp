// File access of the SDK tools.
#include "file_io.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

namespace quarn_sdk {
namespace {

// Builds messages such as "cannot read out.bin: No such file or directory" from the error number
// passed in.
std::string system_error(const std::string& what, const std::filesystem::path& path, int error) {
  return fmt::format("cannot {} {}: {}", what, path.string(), std::strerror(error));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_file(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by processes started while it is open.
  int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error("read", path, errno));
  std::vector<std::uint8_t> bytes;
  std::array<std::uint8_t, 65536> buffer{};
  while (true) {
    // Reads in 64 KiB chunks until read returns 0 at end of file; an empty file gives an empty
    // vector.
    ssize_t const count = ::read(fd, buffer.data(), buffer.size());
    if (count == 0) break;
    if (count < 0) {
      // An interrupted read is retried rather than reported.
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      int const error = errno;
      ::close(fd);
      return std::unexpected(system_error("read", path, error));
    }
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + count);
  }
  ::close(fd);
  return bytes;
}

std::expected<void, std::string> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::filesystem::path temporary = path;
  // The temporary sits next to the target and is named with the process id, e.g.
  // "out.bin.tmp4242". The rename then stays within one directory and replaces the target whole.
  temporary += fmt::format(".tmp{}", ::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(system_error("write", path, errno));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the stream, so a failed final write is caught here, before the rename.
    out.close();
    if (!out) {
      int const error = errno;
      std::error_code ignored;
      // The temporary is removed on failure. Errors from that removal are ignored, so the write
      // error is the one reported.
      std::filesystem::remove(temporary, ignored);
      return std::unexpected(system_error("write", path, error));
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::unexpected(fmt::format("cannot write {}: {}", path.string(), error.message()));
  }
  return {};
}

std::expected<void, std::string> write_standard_output(std::span<const std::uint8_t> bytes) {
  // An empty span skips fwrite.
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
    return std::unexpected(fmt::format("cannot write standard output: {}", std::strerror(errno)));
  }
  // The flush reports write errors still held in stdout's buffer.
  if (std::fflush(stdout) != 0)
    return std::unexpected(fmt::format("cannot write standard output: {}", std::strerror(errno)));
  return {};
}

}  // namespace quarn_sdk
