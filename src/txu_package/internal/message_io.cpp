// Stream framing of single messages and the file handling around it.
#include "txu_package/internal/message_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <capnp/serialize.h>
#include <fmt/core.h>
#include <kj/exception.h>
#include <kj/io.h>

#include "txu_package/application.hpp"

namespace txu_package::internal {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::uint32_t read_u32(const FileWords& file, std::size_t byte_offset) {
  std::uint32_t value = 0;
  std::memcpy(&value, reinterpret_cast<const char*>(file.storage.data()) + byte_offset, sizeof value);
  return value;  // the framing is little-endian, as is every host this runs on
}

PackageError premature_end() { return PackageError::capnp("premature end of file"); }

}  // namespace

capnp::ReaderOptions reader_options() {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = traversal_limit_words;
  options.nestingLimit = static_cast<int>(nesting_limit);
  return options;
}

std::expected<FileWords, PackageError> read_all(int fd) {
  FileWords file;
  file.storage.resize(8192);
  for (;;) {
    std::size_t const capacity = file.storage.size() * sizeof(std::uint64_t);
    if (file.byte_count == capacity) file.storage.resize(file.storage.size() * 2);
    char* const base = reinterpret_cast<char*>(file.storage.data());
    std::size_t const room = file.storage.size() * sizeof(std::uint64_t) - file.byte_count;
    ssize_t const got = ::read(fd, base + file.byte_count, room);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PackageError::io(last_error()));
    }
    if (got == 0) break;
    file.byte_count += static_cast<std::size_t>(got);
  }
  return file;
}

std::expected<std::vector<kj::ArrayPtr<const capnp::word>>, PackageError> split_segments(const FileWords& file) {
  if (file.byte_count < 4) return std::unexpected(premature_end());
  std::uint64_t const segment_count = std::uint64_t{read_u32(file, 0)} + 1;
  // Count word plus one size word per segment, padded to whole 8-byte words.
  std::uint64_t const table_bytes = (4 * (1 + segment_count) + 7) / 8 * 8;
  if (file.byte_count < table_bytes) return std::unexpected(premature_end());

  std::vector<std::uint32_t> sizes(segment_count);
  std::uint64_t total_words = 0;
  for (std::uint64_t i = 0; i < segment_count; ++i) {
    sizes[i] = read_u32(file, 4 + 4 * i);
    total_words += sizes[i];
  }
  if (total_words > traversal_limit_words) {
    return std::unexpected(PackageError::capnp(fmt::format(
        "message has {} words, more than the traversal limit of {} words", total_words, traversal_limit_words)));
  }
  if ((file.byte_count - table_bytes) / sizeof(capnp::word) < total_words) return std::unexpected(premature_end());

  auto const* words = reinterpret_cast<const capnp::word*>(file.storage.data()) + table_bytes / sizeof(capnp::word);
  std::vector<kj::ArrayPtr<const capnp::word>> segments;
  segments.reserve(segment_count);
  for (std::uint32_t const size : sizes) {
    segments.push_back(kj::arrayPtr(words, size));
    words += size;
  }
  return segments;
}

std::expected<void, PackageError> check_readable_size(capnp::MessageBuilder& message, const char* what) {
  std::uint64_t total_words = 0;
  for (kj::ArrayPtr<const capnp::word> segment : message.getSegmentsForOutput()) total_words += segment.size();
  if (total_words > traversal_limit_words) {
    return std::unexpected(PackageError::invalid(
        fmt::format("{} message of {} words exceeds the traversal limit of {} words that readers accept", what,
                    total_words, traversal_limit_words)));
  }
  return {};
}

std::expected<void, PackageError> write_message(int fd, capnp::MessageBuilder& message) {
  try {
    kj::FdOutputStream stream(fd);
    capnp::writeMessage(stream, message);
  } catch (const kj::Exception& exception) {
    return std::unexpected(PackageError::capnp(std::string(exception.getDescription().cStr())));
  }
  return {};
}

std::expected<void, PackageError> replace_file(const std::filesystem::path& path,
                                               const std::function<std::expected<void, PackageError>(int fd)>& write) {
  static std::atomic<std::uint64_t> counter{0};
  std::filesystem::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = path;
    temporary += fmt::format(".tmp-{}-{}", ::getpid(), counter.fetch_add(1));
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return std::unexpected(PackageError::io(last_error()));
  }
  if (fd < 0) return std::unexpected(PackageError::io(std::make_error_code(std::errc::file_exists)));

  std::expected<void, PackageError> result = write(fd);
  if (::close(fd) != 0 && result) result = std::unexpected(PackageError::io(last_error()));
  if (result && ::rename(temporary.c_str(), path.c_str()) != 0) result = std::unexpected(PackageError::io(last_error()));
  if (!result) ::unlink(temporary.c_str());
  return result;
}

FdCloser::~FdCloser() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace txu_package::internal
