// Moving single Cap'n Proto messages in the standard unpacked stream framing between files and
// memory: whole-file reads into word-aligned memory, segment-table parsing, size-checked writes
// and file replacement through a temporary file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <capnp/message.h>

#include "txu_package/error.hpp"
#include "zelvor/unique_fd.hpp"

namespace txu_package::internal {

// The reading limits of a package message of `message_words` words. The traversal limit is at most
// twice the message's own size: a message written by this library visits each of its words once,
// while a crafted one could otherwise announce millions of zero-sized list elements in a few
// words and have each decoded into an object.
capnp::ReaderOptions reader_options(std::uint64_t message_words);

// The segments of one framed message, read into word-aligned storage.
struct MessageWords {
  std::unique_ptr<std::uint64_t[]> storage;  // all segments, one after another
  std::vector<std::uint32_t> sizes;          // segment sizes in words

  // The number of words in all segments.
  std::uint64_t total_words() const;

  // Views of the segments into `storage`.
  std::vector<kj::ArrayPtr<const capnp::word>> segments() const;
};

// Reads one message in the stream framing from `fd`. The segment table is read and checked first:
// any number of segments is accepted, but segments that hold more words than the traversal limit
// give PackageError::Capnp before their contents are read, as does a file that ends early; a
// regular file too short for the table or the segments it announces is refused before either is
// read, so memory never grows past what the file holds. Bytes after the message are not read. An
// operating-system failure, or memory running out for a stream's announced sizes, gives
// PackageError::Io.
std::expected<MessageWords, PackageError> read_message(int fd);

// Refuses a built message that readers could not take back because it exceeds the traversal
// limit (PackageError::Invalid).
std::expected<void, PackageError> check_readable_size(capnp::MessageBuilder& message, const char* what);

// Writes a built message with the stream framing at the current position of `fd`; a failure is
// PackageError::Capnp with the library's description.
std::expected<void, PackageError> write_message(int fd, capnp::MessageBuilder& message);

// Closes `fd` after a write with outcome `written`: a failing close may have lost written data, so
// it fails the write (PackageError::Io) unless an earlier failure is already reported.
std::expected<void, PackageError> close_after_write(zelvor::UniqueFd fd, std::expected<void, PackageError> written);

// Flushes a file's data to its storage device; the system's fsync in production.
using SyncFile = int (*)(int fd);

// Creates a temporary file beside `path`, hands it to `write`, flushes it to the storage device,
// renames it over `path` and then flushes the folder, so that after a crash `path` holds either
// its old contents or the whole new file. When a step fails the temporary file is removed and
// `path` is left as it was. Operating-system failures give PackageError::Io.
std::expected<void, PackageError> replace_file(const std::filesystem::path& path,
                                               const std::function<std::expected<void, PackageError>(int fd)>& write,
                                               SyncFile sync = nullptr);

}  // namespace txu_package::internal
