// Moving single Cap'n Proto messages in the standard unpacked stream framing between files and
// memory: whole-file reads into word-aligned memory, segment-table parsing, size-checked writes
// and file replacement through a temporary file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <vector>

#include <capnp/message.h>

#include "txu_package/error.hpp"

namespace txu_package::internal {

// The reading limits of package files.
capnp::ReaderOptions reader_options();

// The bytes of a file in 8-byte aligned storage.
struct FileWords {
  std::vector<std::uint64_t> storage;
  std::size_t byte_count = 0;
};

// Reads `fd` to its end; an operating-system failure gives PackageError::Io.
std::expected<FileWords, PackageError> read_all(int fd);

// The segments of the message at the start of `file`. Accepts any number of segments; a message
// whose segments hold more words than the traversal limit, or that ends early, gives
// PackageError::Capnp. The segments point into `file`.
std::expected<std::vector<kj::ArrayPtr<const capnp::word>>, PackageError> split_segments(const FileWords& file);

// Refuses a built message that readers could not take back because it exceeds the traversal
// limit (PackageError::Invalid).
std::expected<void, PackageError> check_readable_size(capnp::MessageBuilder& message, const char* what);

// Writes a built message with the stream framing at the current position of `fd`; a failure is
// PackageError::Capnp with the library's description.
std::expected<void, PackageError> write_message(int fd, capnp::MessageBuilder& message);

// Creates a temporary file beside `path`, hands it to `write`, and renames it over `path` once
// `write` succeeded; otherwise removes it. Operating-system failures give PackageError::Io.
std::expected<void, PackageError> replace_file(const std::filesystem::path& path,
                                               const std::function<std::expected<void, PackageError>(int fd)>& write);

// Closes a descriptor when it goes out of scope.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser();
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace txu_package::internal
