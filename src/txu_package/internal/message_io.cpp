// Stream framing of single messages and the file handling around it.
#include "txu_package/internal/message_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include <capnp/serialize.h>
#include <fmt/core.h>
#include <kj/exception.h>
#include <kj/io.h>

#include "txu_package/application.hpp"
#include "zelvor/read_up_to.hpp"
#include "zelvor/try.hpp"

namespace txu_package::internal {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Reads up to `size` bytes, fewer only at the end of the file.
std::expected<std::size_t, PackageError> read_up_to(int fd, void* buffer, std::size_t size) {
  auto got = zelvor::read_up_to(fd, buffer, size);
  if (!got) return std::unexpected(PackageError::Io{got.error()});
  return *got;
}

PackageError premature_end() { return PackageError::Capnp{"premature end of file"}; }

// The bytes after the current position of `fd` when it is a regular file; nothing for a pipe, a
// device or another stream whose length is not known ahead.
std::optional<std::uint64_t> bytes_left(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  off_t const position = ::lseek(fd, 0, SEEK_CUR);
  if (position < 0) return std::nullopt;
  return position >= status.st_size ? 0 : static_cast<std::uint64_t>(status.st_size - position);
}

}  // namespace

capnp::ReaderOptions reader_options(std::uint64_t message_words) {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = std::min(traversal_limit_words, 2 * message_words + 16);
  options.nestingLimit = static_cast<int>(nesting_limit);
  return options;
}

std::uint64_t MessageWords::total_words() const {
  std::uint64_t total = 0;
  for (std::uint32_t const size : sizes) total += size;
  return total;
}

std::vector<kj::ArrayPtr<const capnp::word>> MessageWords::segments() const {
  std::vector<kj::ArrayPtr<const capnp::word>> views;
  views.reserve(sizes.size());
  auto const* words = reinterpret_cast<const capnp::word*>(storage.get());
  for (std::uint32_t const size : sizes) {
    views.push_back(kj::arrayPtr(words, size));
    words += size;
  }
  return views;
}

std::expected<MessageWords, PackageError> read_message(int fd) try {
  std::optional<std::uint64_t> left = bytes_left(fd);
  // The table: segment count minus one, each segment's size, padded to whole words. A table or
  // segments that the file cannot hold end it early before anything is allocated for them; from a
  // stream of unknown length the table is read in bounded chunks, so that a huge announced count
  // costs memory only as the stream delivers it.
  std::uint32_t count_minus_one = 0;
  ZELVOR_TRY_ASSIGN(std::size_t got, read_up_to(fd, &count_minus_one, 4));
  if (got < 4) return std::unexpected(premature_end());
  std::uint64_t const segment_count = std::uint64_t{count_minus_one} + 1;
  std::uint64_t const table_bytes = 4 * segment_count + (segment_count % 2 == 0 ? 4 : 0);
  if (left) {
    if (*left < 4 + table_bytes) return std::unexpected(premature_end());
    *left -= 4 + table_bytes;
  }

  MessageWords message;
  std::uint64_t total_words = 0;
  constexpr std::uint64_t chunk = 65536;
  while (message.sizes.size() < segment_count) {
    std::size_t const first = message.sizes.size();
    std::size_t const count = static_cast<std::size_t>(std::min(chunk, segment_count - first));
    message.sizes.resize(first + count);
    ZELVOR_TRY_ASSIGN(got, read_up_to(fd, message.sizes.data() + first, count * 4));
    if (got < count * 4) return std::unexpected(premature_end());
    for (std::size_t i = first; i < first + count; ++i) total_words += message.sizes[i];
    if (total_words > traversal_limit_words) {
      bool const whole = message.sizes.size() == segment_count;
      return std::unexpected(
          PackageError::Capnp{fmt::format("message has {}{} words, more than the traversal limit of {} words",
                                          whole ? "" : "at least ", total_words, traversal_limit_words)});
    }
  }
  if (segment_count % 2 == 0) {  // pad the table to a whole word
    std::uint32_t padding = 0;
    ZELVOR_TRY_ASSIGN(got, read_up_to(fd, &padding, 4));
    if (got < 4) return std::unexpected(premature_end());
  }
  if (left && total_words * sizeof(std::uint64_t) > *left) return std::unexpected(premature_end());

  // Left uninitialised: every byte is read from the file or the read fails.
  message.storage = std::make_unique_for_overwrite<std::uint64_t[]>(total_words);
  ZELVOR_TRY_ASSIGN(got, read_up_to(fd, message.storage.get(), total_words * sizeof(std::uint64_t)));
  if (got < total_words * sizeof(std::uint64_t)) return std::unexpected(premature_end());
  return message;
} catch (const std::bad_alloc&) {
  // Only a stream of unknown length gets this far with a size it does not back.
  return std::unexpected(PackageError::Io{std::make_error_code(std::errc::not_enough_memory)});
}

std::expected<void, PackageError> check_readable_size(capnp::MessageBuilder& message, const char* what) {
  std::uint64_t total_words = 0;
  for (kj::ArrayPtr<const capnp::word> segment : message.getSegmentsForOutput()) total_words += segment.size();
  if (total_words > traversal_limit_words) {
    return std::unexpected(PackageError::Invalid{
        fmt::format("{} message of {} words exceeds the traversal limit of {} words that readers accept", what,
                    total_words, traversal_limit_words)});
  }
  return {};
}

std::expected<void, PackageError> write_message(int fd, capnp::MessageBuilder& message) {
  try {
    kj::FdOutputStream stream(fd);
    capnp::writeMessage(stream, message);
  } catch (const kj::Exception& exception) {
    return std::unexpected(PackageError::Capnp{std::string(exception.getDescription().cStr())});
  }
  return {};
}

std::expected<void, PackageError> close_after_write(zelvor::UniqueFd fd, std::expected<void, PackageError> written) {
  std::error_code const closed = fd.close();
  if (closed && written) return std::unexpected(PackageError::Io{closed});
  return written;
}

std::expected<void, PackageError> replace_file(const std::filesystem::path& path,
                                               const std::function<std::expected<void, PackageError>(int fd)>& write,
                                               SyncFile sync) {
  if (sync == nullptr) sync = ::fsync;
  static std::atomic<std::uint64_t> counter{0};
  std::filesystem::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = path;
    temporary += fmt::format(".tmp-{}-{}", ::getpid(), counter.fetch_add(1));
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return std::unexpected(PackageError::Io{last_error()});
  }
  if (fd < 0) return std::unexpected(PackageError::Io{std::make_error_code(std::errc::file_exists)});

  zelvor::UniqueFd file(fd);
  std::expected<void, PackageError> result = write(file.get());
  if (result && sync(file.get()) != 0) result = std::unexpected(PackageError::Io{last_error()});
  result = close_after_write(std::move(file), std::move(result));
  if (result && ::rename(temporary.c_str(), path.c_str()) != 0)
    result = std::unexpected(PackageError::Io{last_error()});
  if (!result) {
    ::unlink(temporary.c_str());
    return result;
  }
  // The rename itself is durable only once the folder that holds the name is flushed.
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  zelvor::UniqueFd const directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid() || sync(directory.get()) != 0) return std::unexpected(PackageError::Io{last_error()});
  return {};
}

}  // namespace txu_package::internal
